// The process-wide logger: its configuration, the per-thread span stack and recording, event
// delivery to standard output through spdlog, and the test capture.
#include "zelvor/log.hpp"

#include <atomic>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "zelvor/internal/log_format.hpp"

namespace zelvor::log {

namespace internal {

// An event recorded instead of written: what it had when it was emitted, owned.
struct StoredEvent {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, FieldValue>> fields;
  std::vector<SpanRecord> spans;  // opened after its recording began, outermost first
};

struct RecordedEventsAccess {
  static std::vector<StoredEvent>& events(RecordedEvents& recorded) { return recorded.events_; }
};

}  // namespace internal

namespace {

struct CaptureState {
  explicit CaptureState(Filter initial) : filter(std::move(initial)) {}
  Filter filter;
  mutable std::mutex mutex;
  std::vector<CapturedEvent> events;
};

// Nothing is ever written at this level index; it marks "everything off".
constexpr int all_off = static_cast<int>(Level::Error) + 1;

struct Logger {
  Logger() {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // Events arrive fully formatted.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    output = std::make_shared<spdlog::logger>("zelvor", std::move(sink));
    output->set_level(spdlog::level::trace);
    output->flush_on(spdlog::level::trace);
  }

  // Guards the configuration; events hold it shared while they are delivered.
  std::shared_mutex mutex;
  Format format = Format::Text;
  Filter filter;
  CaptureState* capture = nullptr;
  std::shared_ptr<spdlog::logger> output;
  // The most verbose level the active filter may pass, for rejecting events without a lock.
  std::atomic<int> most_verbose{static_cast<int>(Level::Info)};

  const Filter& active_filter() const { return capture != nullptr ? capture->filter : filter; }

  // Call with the mutex held exclusively.
  void update_most_verbose() {
    std::optional<Level> most = active_filter().most_verbose_level();
    most_verbose.store(most ? static_cast<int>(*most) : all_off, std::memory_order_relaxed);
  }
};

Logger& logger() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static Logger* instance = new Logger();
  return *instance;
}

thread_local std::vector<internal::SpanRecord> span_stack;

// The recording that receives this thread's events, if any, and the number of this thread's spans
// that were open when it began.
thread_local RecordedEvents* recording = nullptr;
thread_local std::size_t recording_depth = 0;

// Hands on one event that passed the filter: into this thread's recording, else to the capture or
// the output. Its spans are this thread's open spans followed by `inner`, the spans it was emitted
// in inside a recording. Call with the logger's mutex held shared.
void dispatch(Logger& state, std::chrono::system_clock::time_point time, Level level, std::string_view target,
              std::string_view message, std::span<const Field> fields, std::span<const internal::SpanRecord> inner) {
  if (recording != nullptr) {
    assert(span_stack.size() >= recording_depth);
    internal::StoredEvent stored{time, level, std::string(target), std::string(message), {}, {}};
    stored.fields.reserve(fields.size());
    for (const Field& field : fields) stored.fields.emplace_back(std::string(field.name), field.value);
    stored.spans.reserve(span_stack.size() - recording_depth + inner.size());
    stored.spans.insert(stored.spans.end(), span_stack.begin() + static_cast<std::ptrdiff_t>(recording_depth),
                        span_stack.end());
    stored.spans.insert(stored.spans.end(), inner.begin(), inner.end());
    internal::RecordedEventsAccess::events(*recording).push_back(std::move(stored));
    return;
  }

  if (state.capture != nullptr) {
    CapturedEvent captured{level, std::string(target), std::string(message), {}, {}};
    for (const Field& field : fields) captured.fields.emplace_back(field.name, internal::render_value(field.value));
    for (const auto& span : span_stack) captured.spans.push_back(span.name);
    for (const auto& span : inner) captured.spans.push_back(span.name);
    std::lock_guard capture_lock(state.capture->mutex);
    state.capture->events.push_back(std::move(captured));
    return;
  }

  std::vector<internal::SpanRecord> joined;
  std::span<const internal::SpanRecord> spans = span_stack;
  if (!inner.empty()) {
    joined.reserve(span_stack.size() + inner.size());
    joined.insert(joined.end(), span_stack.begin(), span_stack.end());
    joined.insert(joined.end(), inner.begin(), inner.end());
    spans = joined;
  }
  internal::Record const record{time, level, target, message, fields, spans};
  std::string const line = state.format == Format::Json ? internal::format_json(record) : internal::format_text(record);
  state.output->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

Format format_from_environment() {
  const char* value = std::getenv("TXU_LOG_FORMAT");
  return value != nullptr && std::string_view(value) == "json" ? Format::Json : Format::Text;
}

std::string filter_from_environment() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  return value != nullptr ? value : "info";
}

void init(Format format, const Filter& filter) {
  Logger& state = logger();
  std::unique_lock lock(state.mutex);
  state.format = format;
  state.filter = filter;
  state.update_most_verbose();
}

bool enabled(Level level, std::string_view target) {
  Logger& state = logger();
  if (static_cast<int>(level) < state.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(state.mutex);
  return state.active_filter().enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  Logger& state = logger();
  if (static_cast<int>(level) < state.most_verbose.load(std::memory_order_relaxed)) return;
  std::shared_lock lock(state.mutex);
  if (!state.active_filter().enabled(level, target)) return;

  dispatch(state, std::chrono::system_clock::now(), level, target, message,
           std::span<const Field>(fields.begin(), fields.size()), {});
}

RecordedEvents::RecordedEvents() = default;
RecordedEvents::~RecordedEvents() = default;
RecordedEvents::RecordedEvents(RecordedEvents&& other) noexcept = default;
RecordedEvents& RecordedEvents::operator=(RecordedEvents&& other) noexcept = default;

bool RecordedEvents::empty() const { return events_.empty(); }

void RecordedEvents::deliver() {
  if (events_.empty()) return;
  assert(recording != this && "recorded events cannot be delivered into themselves");
  std::vector<internal::StoredEvent> events = std::exchange(events_, {});
  Logger& state = logger();
  std::shared_lock lock(state.mutex);
  std::vector<Field> fields;
  for (const internal::StoredEvent& stored : events) {
    fields.clear();
    for (const auto& [name, value] : stored.fields) {
      std::visit([&fields, &name](const auto& v) { fields.emplace_back(name, v); }, value);
    }
    dispatch(state, stored.time, stored.level, stored.target, stored.message, fields, stored.spans);
  }
}

Recording::Recording(RecordedEvents& into) : outer_(recording), outer_depth_(recording_depth) {
  recording = &into;
  recording_depth = span_stack.size();
}

Recording::~Recording() {
  recording = outer_;
  recording_depth = outer_depth_;
}

Span::Span(std::string_view name, std::initializer_list<Field> fields) : depth_(span_stack.size()) {
  internal::SpanRecord record{std::string(name), {}};
  record.fields.reserve(fields.size());
  for (const Field& field : fields) record.fields.emplace_back(std::string(field.name), field.value);
  span_stack.push_back(std::move(record));
}

Span::~Span() {
  // Spans are scoped objects, so they close in the reverse order of opening on their thread.
  assert(span_stack.size() == depth_ + 1);
  span_stack.resize(depth_);
}

std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

Capture::Capture(std::string_view filter) {
  auto capture = std::make_unique<CaptureState>(Filter::parse(filter));
  Logger& state = logger();
  std::unique_lock lock(state.mutex);
  assert(state.capture == nullptr && "only one log capture may be active");
  state.capture = capture.release();
  state.update_most_verbose();
}

Capture::~Capture() {
  Logger& state = logger();
  std::unique_lock lock(state.mutex);
  delete state.capture;
  state.capture = nullptr;
  state.update_most_verbose();
}

std::vector<CapturedEvent> Capture::events() const {
  Logger& state = logger();
  std::shared_lock lock(state.mutex);
  std::lock_guard capture_lock(state.capture->mutex);
  return state.capture->events;
}

}  // namespace zelvor::log
