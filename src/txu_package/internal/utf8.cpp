// UTF-8 validation following the Unicode well-formed byte sequence table: no overlong forms, no
// surrogates, nothing above U+10FFFF.
#include "txu_package/internal/utf8.hpp"

#include <cstddef>
#include <cstdint>

#include <fmt/core.h>

namespace txu_package::internal {

namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint8_t const first = byte_at(i);
    if (first < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) {
      width = 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      width = 3;
      if (first == 0xE0) second_low = 0xA0;
      if (first == 0xED) second_high = 0x9F;
    } else if (first >= 0xF0 && first <= 0xF4) {
      width = 4;
      if (first == 0xF0) second_low = 0x90;
      if (first == 0xF4) second_high = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Bytes after the first: the second has its own range, the rest are plain continuations.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      std::uint8_t const byte = byte_at(i + k);
      bool const ok = k == 1 ? byte >= second_low && byte <= second_high : is_continuation(byte);
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace txu_package::internal
