#include "txu_elf/object_writer.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "txu_elf/object_file.hpp"
#include "txu_elf/sha256.hpp"

namespace txu_elf {
namespace {

// The writer reports what it cannot represent as an error value instead of throwing or stopping.
TEST(ObjectWriter, RefusesWhatItCannotRepresent) {
  ObjectWriter relocating;
  relocating.add_section({.name = ".text", .data = std::vector<std::uint8_t>(4)});
  relocating.add_relocation(2, {.offset = 0, .type = 4});
  auto const missing = relocating.finish();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<ElfError::Write>(missing.error().variant));
  EXPECT_EQ(missing.error().message(), "cannot write ELF object: relocations for section 2, which was not added");

  // Null, symbol, string and section-name tables come on top of the added sections; the header
  // counts at most 0xFEFF of them.
  for (std::uint32_t const added : {0xFF00u - 5, 0xFF00u - 4}) {
    ObjectWriter writer;
    for (std::uint32_t i = 0; i < added; ++i) writer.add_section({.name = ".s"});
    auto const bytes = writer.finish();
    if (added == 0xFF00u - 5) {
      ASSERT_TRUE(bytes) << bytes.error().message();
      auto const file = ObjectFile::parse(*bytes);
      ASSERT_TRUE(file);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().message(),
                "cannot write ELF object: 65280 section headers, more than the 65279 the header can count");
    }
  }
}

TEST(Sha256, CreatedDigestsHashAsExpected) {
  auto digest = Sha256::create();
  ASSERT_TRUE(digest);
  digest->update(std::string_view("abc"));
  EXPECT_EQ(digest->finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace txu_elf
