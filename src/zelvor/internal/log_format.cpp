// Rendering of log events as text lines and JSON records.
#include "zelvor/internal/log_format.hpp"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "zelvor/debug_format.hpp"

namespace zelvor::log::internal {
namespace {

// Lets std::visit take one lambda per alternative; each Ts contributes its call operator to a
// single overload set.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A string needs quoting when it is empty, or when it holds a space, quote or '=' that would break
// the name=value split, or a control byte (below 0x20, or 0x7F).
bool needs_quotes(std::string_view text) {
  return text.empty() || std::ranges::any_of(text, [](char c) {
           return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
         });
}

void append_text_value(std::string& out, const FieldValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (needs_quotes(*text)) {
      debug_write_string(out, *text);
    } else {
      out += *text;
    }
    return;
  }
  // Non-string values are appended as their render_value text, with no quoting check.
  out += render_value(value);
}

void append_text_fields(std::string& out, std::string_view name, const FieldValue& value) {
  out += name;
  out += '=';
  append_text_value(out, value);
}

nlohmann::ordered_json json_value(const FieldValue& value) {
  // Each alternative (int64, uint64, double, bool, string) converts directly to its JSON type, so
  // numbers and booleans stay numbers and booleans rather than text.
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value);
}

}  // namespace

std::string render_value(const FieldValue& value) {
  return std::visit(Overloaded{
                        [](std::int64_t v) { return fmt::format("{}", v); },
                        [](std::uint64_t v) { return fmt::format("{}", v); },
                        [](double v) {
                          std::string out;
                          debug_write_f64(out, v);
                          return out;
                        },
                        [](bool v) { return std::string(v ? "true" : "false"); },
                        [](const std::string& v) { return v; },
                    },
                    value);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  // Truncates to whole microseconds, then floor splits off the seconds, so a time before the epoch
  // still gets a micros part in [0, 999999]; for example, -0.5 s floors to -1 s with 500000 µs.
  auto const since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto const micros = (since_epoch - seconds).count();
  std::time_t const whole = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  // gmtime_r fills a caller-owned tm instead of a shared static one; tm_year counts from 1900 and
  // tm_mon from 0, hence the additions below.
  gmtime_r(&whole, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
}

std::string format_text(const Record& record) {
  std::string out = format_timestamp(record.time);
  // Level names are right-aligned in five columns, so "INFO" and "WARN" get one leading space.
  out += fmt::format(" {:>5} ", level_name(record.level));
  for (std::size_t i = 0; i < record.spans.size(); ++i) {
    const SpanRecord& span = record.spans[i];
    out += span.name;
    if (!span.fields.empty()) {
      out += '{';
      for (std::size_t j = 0; j < span.fields.size(); ++j) {
        if (j > 0) out += ' ';
        append_text_fields(out, span.fields[j].first, span.fields[j].second);
      }
      out += '}';
    }
    // Spans are joined by ':' with no space, and only the last is followed by ": " before the
    // target, as in "outer{a=1}:inner: target: msg".
    out += i + 1 < record.spans.size() ? ":" : ": ";
  }
  out += record.target;
  out += ": ";
  out += record.message;
  for (const Field& field : record.fields) {
    out += ' ';
    append_text_fields(out, field.name, field.value);
  }
  return out;
}

std::string format_json(const Record& record) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = record.message;
  for (const Field& field : record.fields) {
    // The message keeps its key; of two fields with one name the first is kept.
    fields.emplace(std::string(field.name), json_value(field.value));
  }
  nlohmann::ordered_json spans = nlohmann::ordered_json::array();
  for (const SpanRecord& span : record.spans) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["name"] = span.name;
    // emplace does not overwrite an existing key, so "name" stays the span's name and a repeated
    // field name keeps its first value.
    for (const auto& [name, value] : span.fields) object.emplace(name, json_value(value));
    spans.push_back(std::move(object));
  }
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["timestamp"] = format_timestamp(record.time);
  event["level"] = level_name(record.level);
  event["target"] = record.target;
  event["fields"] = std::move(fields);
  event["spans"] = std::move(spans);
  // Text that is not valid UTF-8 is written with replacement characters instead of failing.
  return event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zelvor::log::internal
