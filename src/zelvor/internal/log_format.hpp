// Rendering of log events: the human-readable line, the JSON record and field values as text.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvor/log.hpp"

namespace zelvor::log::internal {

// An open span as the thread's span stack keeps it.
struct SpanRecord {
  std::string name;
  std::vector<std::pair<std::string, FieldValue>> fields;
};

// One event with everything an output needs.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::span<const SpanRecord> spans;  // outermost first
};

// A field value as text: integers in decimal, floats in shortest round-trip form, true/false,
// strings as they are.
std::string render_value(const FieldValue& value);

// UTC with microseconds, e.g. "2024-05-01T09:30:00.000125Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// "<timestamp> <LEVEL> <span>{a=1}:<span>: <target>: <message> name=value ...", without a line
// break. String values that are empty or hold spaces, quotes or '=' are quoted.
std::string format_text(const Record& record);

// One JSON object on one line: "timestamp", "level", "target", "fields" (with "message" first)
// and "spans" (objects with "name" and the span's fields, outermost first).
std::string format_json(const Record& record);

}  // namespace zelvor::log::internal
