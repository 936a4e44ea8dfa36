// Strict unsigned decimal reading.
#include "brakkel/decimal.hpp"

namespace brakkel {

std::string IntegerParseError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::TooLarge:
      return "number too large to fit in target type";
  }
  // Reached only for a kind value outside the three enumerators.
  return {};
}

std::expected<std::uint64_t, IntegerParseError> parse_decimal(std::string_view text, std::uint64_t maximum) {
  using Kind = IntegerParseError::Kind;
  if (text.empty()) return std::unexpected(IntegerParseError{Kind::Empty});
  // A lone sign is rejected before the '+' is stripped, so "+" is InvalidDigit instead of
  // stripping to nothing and returning 0.
  if (text == "+" || text == "-") return std::unexpected(IntegerParseError{Kind::InvalidDigit});
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntegerParseError{Kind::InvalidDigit});
    auto const digit = static_cast<std::uint64_t>(c - '0');
    // Rejects before multiplying: with maximum 255 and value 25, digit 6 gives (255-6)/10 = 24 <
    // 25, so TooLarge; digit 5 gives 250/10 = 25, accepted as 255.
    if (value > (maximum - digit) / 10) return std::unexpected(IntegerParseError{Kind::TooLarge});
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace brakkel
