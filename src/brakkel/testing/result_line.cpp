// Matching of result lines with bounded figures.
#include "brakkel/testing/result_line.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace brakkel::testing {
namespace {

// Splits at every separator and keeps empty pieces: "a  b" gives "a", "" and "b", and "" gives one
// empty part. The parts view into `text`, so they are only valid while its characters live.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t const at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The whole of `text` as a finite decimal number, or nothing.
std::optional<double> decimal(std::string_view text) {
  double value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars has to consume the whole text, so "1.5x" and "" give nothing. Infinity and NaN are
  // refused as well, so a bound or value can never compare as unordered.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool word_matches(std::string_view expected, std::string_view printed) {
  std::size_t const bounded = expected.find("<=");
  if (bounded == std::string_view::npos) return expected == printed;
  std::string_view const key = expected.substr(0, bounded);
  // The printed word must be the key followed at once by '='. With expected "err<=0.01",
  // "err=0.004" matches, while "err=0.02", "err=x" and "errx=0.001" do not.
  if (printed.size() <= key.size() || !printed.starts_with(key) || printed[key.size()] != '=') return false;
  std::optional<double> const bound = decimal(expected.substr(bounded + 2));
  std::optional<double> const value = decimal(printed.substr(key.size() + 1));
  return bound && value && *value <= *bound;
}

bool line_matches(std::string_view expected, std::string_view printed) {
  std::vector<std::string_view> const want = split(expected, ' ');
  std::vector<std::string_view> const got = split(printed, ' ');
  // Words are compared by position, so both lines need the same number of words, counting the
  // empty words that repeated spaces produce.
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (!word_matches(want[i], got[i])) return false;
  }
  return true;
}

}  // namespace

// A line matches only as a whole. A line that merely contains the expected words among others does
// not count.
bool has_result_line(std::string_view output, std::string_view expected) {
  for (std::string_view const line : split(output, '\n')) {
    if (line_matches(expected, line)) return true;
  }
  return false;
}

}  // namespace brakkel::testing
