// Structured logging: events with a level, a target (the module path, e.g.
// "txu_codegen::mid::planner"), a message and named fields inside scoped spans, filtered by level
// and target prefix, written to standard output as text lines or JSON objects, or recorded for later.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelvor::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

// One named field of an event or span.
struct Field {
  std::string_view name;
  FieldValue value;

  template <class T>
  requires std::signed_integral<T> &&(!std::same_as<T, bool>)Field(std::string_view n, T v)
      : name(n), value(static_cast<std::int64_t>(v)) {}
  template <class T>
  requires std::unsigned_integral<T> &&(!std::same_as<T, bool>)Field(std::string_view n, T v)
      : name(n), value(static_cast<std::uint64_t>(v)) {}
  template <class T>
  requires std::floating_point<T> Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
};

// Level filter with target directives, e.g. "info" or "txu_driver=trace,warn". A directive for a
// target covers that module path and every path below it ("a::b" covers "a::b::c", not "a::bc");
// the most specific matching directive wins; without one, the bare level applies ("info" when none
// is given). An unparsable filter text falls back to "info".
class Filter {
 public:
  Filter();  // "info"
  static Filter parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level that any target may pass, or nullopt when everything is off.
  std::optional<Level> most_verbose_level() const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // nullopt: off
  };
  std::optional<Level> default_level_;
  std::vector<Directive> directives_;
};

enum class Format { Text, Json };

// The format TXU_LOG_FORMAT selects: Json exactly for "json", Text otherwise.
Format format_from_environment();
// The filter text of SPDLOG_LEVEL, or "info" when unset.
std::string filter_from_environment();

// Configures the process-wide logger. Until it is called, events at INFO and above go to standard
// output as text lines.
void init(Format format, const Filter& filter);

// Whether an event at this level and target would be written; check it before building costly fields.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// A scoped span; events on the same thread inside it name it. Only "txu_codegen.package.build" and
// "txu_codegen.package.phase" are used.
class Span {
 public:
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::size_t depth_;  // spans of this thread that were open before this one
};

namespace internal {
struct StoredEvent;
struct RecordedEventsAccess;
}  // namespace internal

// Events kept instead of written, in the order they were emitted, each with its time, its fields
// and the spans opened after its recording began, so that work done on other threads can have its
// events delivered later by the thread that waits for it, in an order that does not depend on
// which thread ran first.
class RecordedEvents {
 public:
  RecordedEvents();
  ~RecordedEvents();
  RecordedEvents(RecordedEvents&& other) noexcept;
  RecordedEvents& operator=(RecordedEvents&& other) noexcept;

  bool empty() const;

  // Hands the events on in the order they were recorded, as if the calling thread emitted them
  // now: inside the spans open on this thread (the spans of each event follow them) and into this
  // thread's own recording, if one is active. Leaves this empty.
  void deliver();

 private:
  friend struct internal::RecordedEventsAccess;
  std::vector<internal::StoredEvent> events_;
};

// While alive, the events that pass the filter on this thread are added to `into` instead of
// being written. Recordings on one thread nest; the innermost receives the events.
class Recording {
 public:
  explicit Recording(RecordedEvents& into);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

 private:
  RecordedEvents* outer_;
  std::size_t outer_depth_;
};

// An event as a test sees it: field values rendered as text.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> spans;  // outermost first

  // The rendered value of a field, or "" when absent.
  std::string field(std::string_view name) const;
};

// Captures every event that passes `filter` (from any thread) while alive, instead of writing
// them. One capture at a time.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<CapturedEvent> events() const;
};

}  // namespace zelvor::log

// Emits an event, building its fields only when the event is enabled.
#define ZELVOR_EVENT(level, target, message, ...)                        \
  do {                                                                   \
    if (::zelvor::log::enabled((level), (target))) {                     \
      ::zelvor::log::event((level), (target), (message), {__VA_ARGS__}); \
    }                                                                    \
  } while (false)
