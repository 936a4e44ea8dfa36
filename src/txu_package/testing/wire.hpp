// A word-by-word builder of Cap'n Proto messages for tests: places structs, lists, texts and
// pointers at explicit positions, so a test can lay out a message exactly as the file format
// describes it and frame it with the standard segment table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace txu_package::testing {

class Wire {
 public:
  // Starts with the root pointer at word 0.
  Wire();

  // Appends `count` zero words and returns the index of the first.
  std::size_t alloc(std::size_t count);

  void set_u16(std::size_t word, unsigned byte, std::uint16_t value);
  void set_u32(std::size_t word, unsigned byte, std::uint32_t value);
  void set_u64(std::size_t word, std::uint64_t value);
  void set_bit(std::size_t word, unsigned bit);

  // Allocates a struct, points `pointer` at it and returns its first data word.
  std::size_t add_struct(std::size_t pointer, std::uint16_t data_words, std::uint16_t pointers);
  // Allocates a composite list of `count` structs, points `pointer` at it and returns the first
  // word of the first element (elements follow each other, data_words + pointers words apart).
  std::size_t add_struct_list(std::size_t pointer, std::uint32_t count, std::uint16_t data_words,
                              std::uint16_t pointers);
  void add_text(std::size_t pointer, std::string_view text);
  void add_data(std::size_t pointer, std::span<const std::uint8_t> bytes);
  void add_u32_list(std::size_t pointer, std::span<const std::uint32_t> values);

  // Raw pointer words.
  void set_struct_pointer(std::size_t pointer, std::size_t target, std::uint16_t data_words, std::uint16_t pointers);
  void set_list_pointer(std::size_t pointer, std::size_t target, unsigned element_size, std::uint32_t count);

  const std::vector<std::uint64_t>& words() const { return words_; }

  // One message in the stream framing with the given segments.
  static std::string frame(const std::vector<std::vector<std::uint64_t>>& segments);
  // This message framed as a single segment.
  std::string framed() const { return frame({words_}); }

 private:
  std::vector<std::uint64_t> words_;
};

}  // namespace txu_package::testing
