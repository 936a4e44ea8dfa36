// The event filter: a default level plus per-target directives matched by module-path prefix.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "zelvor/log.hpp"

namespace zelvor::log {
namespace {

// Narrows the view rather than copying, so the result points into the caller's text. An all-blank
// piece becomes empty, and parse skips it like a piece between two adjacent commas.
std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // std::ranges::equal returns false when the lengths differ, so "warn" never matches a prefix of
  // "warning" or the other way round.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A level name: outer optional empty when the text names no level, inner empty for "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  struct Name {
    std::string_view text;
    std::optional<Level> level;
  };
  // Several spellings share one level. "off" maps to an empty inner optional, which comes back as
  // an engaged outer optional holding nullopt, not as "no level".
  static constexpr Name names[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug},    {"info", Level::Info},
      {"warn", Level::Warn},   {"warning", Level::Warn},   {"error", Level::Error},
      {"err", Level::Error},   {"critical", Level::Error}, {"off", std::nullopt},
  };
  for (const auto& name : names) {
    if (equals_ignoring_case(text, name.text)) return name.level;
  }
  // An unknown name leaves the outer optional empty, which makes parse reject the whole filter
  // text.
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  // Rejects empty targets and anything with blanks or '=', so "a b=trace" and "=trace" make the
  // whole filter fall back to "info".
  return !target.empty() && std::ranges::all_of(target, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '.' || c == '-';
  });
}

// Whether `directive` names `target` or a module path above it.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  std::string_view const rest = target.substr(directive.size());
  // With directive "a::b", "a::b::c" leaves "::c" and is covered; "a::bc" leaves "c" and is not.
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

Filter::Filter() : default_level_(Level::Info) {}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  // Using <= lets text ending in a comma, or empty text, yield one final empty piece, which is
  // skipped. After the last piece, start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view const directive = trim(text.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    std::size_t const equals = directive.find('=');
    if (equals == std::string_view::npos) {
      auto level = parse_level(directive);
      // One bad piece discards everything parsed so far, not just that piece.
      if (!level) return Filter();
      // A later bare level replaces an earlier one.
      filter.default_level_ = *level;
      continue;
    }
    std::string_view const target = trim(directive.substr(0, equals));
    auto level = parse_level(trim(directive.substr(equals + 1)));
    if (!valid_target(target) || !level) return Filter();
    // Duplicate targets are all kept in order. enabled resolves them by preferring the later one.
    filter.directives_.push_back(Directive{std::string(target), *level});
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The longest matching target is the most specific; a later directive for the same target
  // replaces an earlier one.
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // The >= makes a later directive of equal length, which is the same target, replace an earlier
    // one. With "a=trace,a=warn", INFO on "a" uses warn and is disabled.
    if (covers(directive.target, target) && (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  std::optional<Level> const threshold = best != nullptr ? best->level : default_level_;
  // Levels are declared from Trace up to Error, so passing means being at or above the threshold.
  // An "off" threshold passes nothing.
  return threshold.has_value() && level >= *threshold;
}

std::optional<Level> Filter::most_verbose_level() const {
  std::optional<Level> most = default_level_;
  for (const auto& directive : directives_) {
    // Takes the lowest level over the bare level and every directive, skipping "off" ones. For
    // "off,a=error" the result is Error.
    if (directive.level && (!most || *directive.level < *most)) most = directive.level;
  }
  return most;
}

}  // namespace zelvor::log
