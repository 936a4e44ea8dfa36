/*
 * Checks that load, store and append put the lowest byte first: loads at offset 1 read the bytes
 * after the leading 0xAA, store leaves the neighbouring bytes zero, and an appended value reads
 * back with load_u64 at its offset.
 */
#include "zelvor/little_endian.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace zelvor::little_endian {
namespace {

TEST(LittleEndian, LoadsStoresAndAppendsLowByteFirst) {
  const std::array<std::uint8_t, 9> bytes{0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(load_u16(bytes, 1), 0x0201u);
  EXPECT_EQ(load_u32(bytes, 1), 0x04030201u);
  // The byte at index 8, 0x88, is the eighth read and so becomes the top byte.
  EXPECT_EQ(load_u64(bytes, 1), 0x8807060504030201ull);
  EXPECT_EQ(load<std::uint8_t>(bytes), 0xAAu);

  std::array<std::uint8_t, 6> out{};
  store<std::uint32_t>(out, 1, 0xF4F3F2F1u);
  EXPECT_EQ(out, (std::array<std::uint8_t, 6>{0, 0xF1, 0xF2, 0xF3, 0xF4, 0}));

  std::vector<std::uint8_t> appended{0x55};
  append<std::uint16_t>(appended, 0xBEEF);
  append<std::uint64_t>(appended, 0x0102030405060708ull);
  EXPECT_EQ(appended, (std::vector<std::uint8_t>{0x55, 0xEF, 0xBE, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(load_u64(appended, 3), 0x0102030405060708ull);
}

}  // namespace
}  // namespace zelvor::little_endian
