// Strict reading of unsigned decimal integers (no base prefixes, no sign except one leading '+'),
// shared by the command line and the GEMM plan constraint reader.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "zelvor/try.hpp"

namespace brakkel {

struct IntegerParseError {
  enum class Kind { Empty, InvalidDigit, TooLarge };
  Kind kind;

  std::string message() const;
};

// Reads `text` as a decimal number of at most `maximum`. An empty text is `Empty`; a lone "+" or
// "-", a '-' anywhere and any other non-digit is `InvalidDigit`; one leading '+' is skipped. The
// digits are scanned left to right and the first failure met is reported, so a value that
// overflows before a later non-digit is `TooLarge`. Leading zeros are allowed.
std::expected<std::uint64_t, IntegerParseError> parse_decimal(std::string_view text, std::uint64_t maximum);

template <std::unsigned_integral T>
std::expected<T, IntegerParseError> parse_decimal_as(std::string_view text) {
  ZELVOR_TRY_ASSIGN(auto value, parse_decimal(text, std::numeric_limits<T>::max()));
  return static_cast<T>(value);
}

}  // namespace brakkel
