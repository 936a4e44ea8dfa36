// Structured logging (provisional implementation: text lines, bare level filter).
#include "zelvor/log.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

namespace zelvor::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Filter::Filter() : default_level_(Level::Info) {}
Filter Filter::parse(std::string_view) { return Filter(); }
bool Filter::enabled(Level level, std::string_view) const { return default_level_ && level >= *default_level_; }

Format format_from_environment() {
  const char* value = std::getenv("TXU_LOG_FORMAT");
  return value != nullptr && std::string_view(value) == "json" ? Format::Json : Format::Text;
}
std::string filter_from_environment() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  return value != nullptr ? value : "info";
}

void init(Format, const Filter&) {}
bool enabled(Level level, std::string_view target) { return Filter().enabled(level, target); }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field>) {
  fmt::print("{} {}: {}\n", level_name(level), target, message);
}

Span::Span(std::string_view, std::initializer_list<Field>) {}
Span::~Span() = default;

std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

Capture::Capture(std::string_view) {}
Capture::~Capture() = default;
std::vector<CapturedEvent> Capture::events() const { return {}; }

}  // namespace zelvor::log
