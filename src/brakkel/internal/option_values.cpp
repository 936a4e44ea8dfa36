// Option value readers.
#include "brakkel/internal/option_values.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/core.h>

#include "brakkel/decimal.hpp"
#include "brakkel/gemm_plan_constraint_parser.hpp"
#include "zelvor/try.hpp"

namespace brakkel::internal {
namespace {

// Every reader error has this form, so a usage error shows the offending text first: invalid("x",
// "bad") gives "invalid value 'x': bad".
std::string invalid(std::string_view text, std::string_view reason) {
  return fmt::format("invalid value '{}': {}", text, reason);
}

// Matches the whole `text`, with case, against E's names and returns the position of the first
// match as the enumerator, so value_names(E{}) must list names in enumerator order. On no match,
// the error lists every accepted name, joined by ", " in that order.
template <class E>
std::expected<E, std::string> read_enumeration(std::string_view text) {
  std::span<const ValueName> const names = value_names(E{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].name == text) return static_cast<E>(i);
  }
  std::string accepted;
  for (const ValueName& name : names) {
    if (!accepted.empty()) accepted += ", ";
    accepted += name.name;
  }
  return std::unexpected(invalid(text, fmt::format("possible values are {}", accepted)));
}

// The upper bound for an integer kind. U16 and TileList share the 16-bit limit, while Size, U64
// and all other kinds fall to the 64-bit maximum.
std::uint64_t maximum_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::U8:
      return std::numeric_limits<std::uint8_t>::max();
    case ValueKind::U16:
    case ValueKind::TileList:
      return std::numeric_limits<std::uint16_t>::max();
    case ValueKind::U32:
      return std::numeric_limits<std::uint32_t>::max();
    default:
      return std::numeric_limits<std::uint64_t>::max();
  }
}

}  // namespace

// Decodes each multi-byte sequence. The lead byte gives its length (2 to 4) and payload bits, and
// each following byte must be a continuation whose low six bits are shifted in. A stray
// continuation byte or a lead of 0xF8 and above reaches the final else. A sequence cut short by
// the end of `text` fails the length test. For example, C3 A9 decodes to 0x3 << 6 | 0x29 = 0xE9.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto const lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto const next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Reject overlong forms, surrogates and code points beyond U+10FFFF.
    constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum table is indexed by length. So C0 80, which decodes to 0, fails as overlong, and
    // a lead of F5 to F7 passes the lead test but decodes above 0x10FFFF.
    if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// Digit parsing and the bound are left to parse_decimal. Only a TooLarge error gains the accepted
// range: "300" with maximum 255 gives "invalid value '300': <its message> (expected 0 to 255)".
std::expected<std::uint64_t, std::string> read_unsigned(std::string_view text, std::uint64_t maximum) {
  auto value = parse_decimal(text, maximum);
  if (value) return *value;
  if (value.error().kind == IntegerParseError::Kind::TooLarge) {
    return std::unexpected(invalid(text, fmt::format("{} (expected 0 to {})", value.error().message(), maximum)));
  }
  return std::unexpected(invalid(text, value.error().message()));
}

std::expected<float, std::string> read_f32(std::string_view text) {
  // One leading '+' is accepted, as for the integers; a sign after it is not.
  std::string_view digits = text;
  // The '+' is dropped only when more text follows and the next character is not '-'. Since
  // from_chars takes no '+' itself, a lone "+" or "+-1" is rejected as an invalid literal.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  float value = 0.0F;
  auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Tested before the other errors, so an overflowing literal such as 1e99 reports the float range
  // rather than a malformed literal.
  if (error == std::errc::result_out_of_range) return std::unexpected(invalid(text, "out of range of a 32-bit float"));
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::unexpected(invalid(text, "invalid float literal"));
  }
  return value;
}

std::expected<Workload, std::string> read_workload(std::string_view text) { return read_enumeration<Workload>(text); }

std::expected<AttentionMode, std::string> read_attention_mode(std::string_view text) {
  return read_enumeration<AttentionMode>(text);
}

std::expected<ExchangeStressPattern, std::string> read_exchange_stress_pattern(std::string_view text) {
  return read_enumeration<ExchangeStressPattern>(text);
}

// Splits at every comma and reads each piece against the 16-bit limit, so "4,16" gives {4, 16}.
// The first piece that fails ends the read with its error. The loop ends after the piece with no
// comma behind it.
std::expected<std::vector<std::uint16_t>, std::string> read_tile_list(std::string_view text) {
  std::vector<std::uint16_t> tiles;
  for (;;) {
    auto const comma = text.find(',');
    std::string_view const piece = text.substr(0, comma);
    ZELVOR_TRY_ASSIGN(auto tile, read_unsigned(piece, std::numeric_limits<std::uint16_t>::max()));
    tiles.push_back(static_cast<std::uint16_t>(tile));
    if (comma == std::string_view::npos) return tiles;
    text.remove_prefix(comma + 1);
  }
}

// Paths are tested before UTF-8, so any non-empty byte string is a path. Every other kind must be
// valid UTF-8 and is then run through the reader that later converts it, with the value discarded.
// Text and Flag need nothing further.
std::optional<std::string> value_error(ValueKind kind, std::string_view text) {
  if (kind == ValueKind::Path) {
    if (text.empty()) return invalid(text, "a path must not be empty");
    return std::nullopt;
  }
  if (!is_valid_utf8(text)) return std::string("invalid UTF-8 was detected");
  auto reason = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  switch (kind) {
    case ValueKind::Path:
    case ValueKind::Text:
    case ValueKind::Flag:
      return std::nullopt;
    case ValueKind::Size:
    case ValueKind::U8:
    case ValueKind::U16:
    case ValueKind::U32:
    case ValueKind::U64:
      return reason(read_unsigned(text, maximum_of(kind)));
    case ValueKind::F32:
      return reason(read_f32(text));
    case ValueKind::Workload:
      return reason(read_workload(text));
    case ValueKind::AttentionMode:
      return reason(read_attention_mode(text));
    case ValueKind::ExchangeStressPattern:
      return reason(read_exchange_stress_pattern(text));
    case ValueKind::TileList:
      return reason(read_tile_list(text));
    case ValueKind::GemmPlanConstraint: {
      auto constraint = parse_gemm_plan_constraint(text);
      if (constraint) return std::nullopt;
      // The constraint parser's message is wrapped like the other readers' errors.
      return invalid(text, constraint.error().message());
    }
  }
  return std::nullopt;
}

}  // namespace brakkel::internal
