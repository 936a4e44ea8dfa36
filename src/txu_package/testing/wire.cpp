// Word-level message building for tests.
#include "txu_package/testing/wire.hpp"

#include <cassert>
#include <cstring>

namespace txu_package::testing {

namespace {

// The offset counts words from the word after the pointer to the target, shifted into bits 2 to 31
// and masked to 30 bits, so bits 0 and 1 (the pointer kind) stay zero. For example, pointer 0 and
// target 1 give offset 0; pointer 5 and target 3 give offset -3, whose two's complement shifted
// and masked is 0xFFFFFFF4.
std::uint64_t offset_bits(std::size_t pointer, std::size_t target) {
  auto const offset = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(pointer) - 1;
  return (static_cast<std::uint64_t>(offset) << 2) & 0xFFFFFFFCu;
}

}  // namespace

// Word 0 is reserved, zeroed, for the root pointer, so the first alloc returns index 1.
Wire::Wire() : words_(1, 0) {}

// Callers hold indices rather than references, because resize may move the storage.
std::size_t Wire::alloc(std::size_t count) {
  std::size_t const first = words_.size();
  words_.resize(first + count, 0);
  return first;
}

// `byte` is the offset inside the word, and at() throws std::out_of_range on a bad word index.
// memcpy copies in host byte order, so the field matches the little-endian wire layout only on a
// little-endian host.
void Wire::set_u16(std::size_t word, unsigned byte, std::uint16_t value) {
  std::memcpy(reinterpret_cast<char*>(&words_.at(word)) + byte, &value, sizeof value);
}

void Wire::set_u32(std::size_t word, unsigned byte, std::uint32_t value) {
  // Keeps the 4-byte value inside the 8-byte word; the check disappears when NDEBUG is defined.
  assert(byte + 4 <= 8);
  std::memcpy(reinterpret_cast<char*>(&words_.at(word)) + byte, &value, sizeof value);
}

void Wire::set_u64(std::size_t word, std::uint64_t value) { words_.at(word) = value; }

// Bits count from the least significant bit of the word, so bit 32 is the lowest bit of byte 4.
void Wire::set_bit(std::size_t word, unsigned bit) { words_.at(word) |= std::uint64_t{1} << bit; }

void Wire::set_struct_pointer(std::size_t pointer, std::size_t target, std::uint16_t data_words,
                              std::uint16_t pointers) {
  // Kind 0 (struct) in bits 0 and 1, the offset in bits 2 to 31, the data word count at bit 32 and
  // the pointer count at bit 48.
  words_.at(pointer) = offset_bits(pointer, target) | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}

void Wire::set_list_pointer(std::size_t pointer, std::size_t target, unsigned element_size, std::uint32_t count) {
  // Kind 1 marks a list. The Cap'n Proto element size code sits at bits 32 to 34 (2 byte, 4
  // four-byte, 7 composite) and the count at bit 35.
  words_.at(pointer) =
      1 | offset_bits(pointer, target) | std::uint64_t{element_size} << 32 | std::uint64_t{count} << 35;
}

std::size_t Wire::add_struct(std::size_t pointer, std::uint16_t data_words, std::uint16_t pointers) {
  // The data words come first and the pointer section follows directly, which is why callers reach
  // pointers at first + data_words.
  std::size_t const first = alloc(std::size_t{data_words} + pointers);
  set_struct_pointer(pointer, first, data_words, pointers);
  return first;
}

std::size_t Wire::add_struct_list(std::size_t pointer, std::uint32_t count, std::uint16_t data_words,
                                  std::uint16_t pointers) {
  std::size_t const element_words = std::size_t{data_words} + pointers;
  // One tag word precedes the elements. For a composite list the pointer's count is the total
  // element words, not the element count. For example, 3 elements of (2, 1) give 9 words:
  // alloc(10), list count 9, tag count 3.
  std::size_t const tag = alloc(1 + element_words * count);
  set_list_pointer(pointer, tag, 7, static_cast<std::uint32_t>(element_words * count));
  // The tag has the form of a struct pointer whose offset field holds the element count.
  words_[tag] = std::uint64_t{count} << 2 | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
  // Skips the tag, so the result is element 0.
  return tag + 1;
}

void Wire::add_text(std::size_t pointer, std::string_view text) {
  // The count includes a NUL terminator, which zero-filled alloc already supplies. For example,
  // "abc" needs 4 bytes, which is 1 word, and an 8-character text needs 9 bytes, which is 2 words.
  std::size_t const first = alloc((text.size() + 1 + 7) / 8);
  std::memcpy(reinterpret_cast<char*>(&words_[first]), text.data(), text.size());
  set_list_pointer(pointer, first, 2, static_cast<std::uint32_t>(text.size() + 1));
}

void Wire::add_data(std::size_t pointer, std::span<const std::uint8_t> bytes) {
  std::size_t const first = alloc((bytes.size() + 7) / 8);
  // Empty data allocates no words, so first equals words_.size(), and the guard avoids indexing
  // past the end.
  if (!bytes.empty()) std::memcpy(reinterpret_cast<char*>(&words_[first]), bytes.data(), bytes.size());
  set_list_pointer(pointer, first, 2, static_cast<std::uint32_t>(bytes.size()));
}

void Wire::add_u32_list(std::size_t pointer, std::span<const std::uint32_t> values) {
  // Values are padded up to whole words: 3 values take 12 bytes, so 2 words.
  std::size_t const first = alloc((values.size() * 4 + 7) / 8);
  if (!values.empty()) std::memcpy(reinterpret_cast<char*>(&words_[first]), values.data(), values.size() * 4);
  set_list_pointer(pointer, first, 4, static_cast<std::uint32_t>(values.size()));
}

std::string Wire::frame(const std::vector<std::vector<std::uint64_t>>& segments) {
  std::vector<std::uint32_t> table;
  // The segment table begins with the segment count minus one, then gives each segment's size in
  // words.
  table.push_back(static_cast<std::uint32_t>(segments.size() - 1));
  for (const auto& segment : segments) table.push_back(static_cast<std::uint32_t>(segment.size()));
  // Pads the table to an 8-byte boundary. One segment gives [0, n] with no padding; two segments
  // give [1, a, b] plus a zero.
  if (table.size() % 2 != 0) table.push_back(0);
  std::string bytes(reinterpret_cast<const char*>(table.data()), table.size() * 4);
  for (const auto& segment : segments) {
    bytes.append(reinterpret_cast<const char*>(segment.data()), segment.size() * 8);
  }
  return bytes;
}

}  // namespace txu_package::testing
