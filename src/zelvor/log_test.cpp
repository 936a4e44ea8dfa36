/*
 * Tests the process-wide logger end to end. Filtering goes through init and enabled, and the
 * ZELVOR_EVENT macro only builds fields for enabled events. Capture shows span nesting per thread.
 * Recording and RecordedEvents.deliver route events from worker threads back in a fixed order,
 * inside the spans of the delivering thread. The text and JSON formatters are checked directly,
 * along with real standard output and the environment variables. Tests that call init restore the
 * default through DefaultLogging, because the configuration is shared by every test.
 */
#include "zelvor/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelvor/internal/log_format.hpp"

// Counts allocations of the calling thread, to show that filtering allocates nothing.
namespace {
// Thread-local so that allocations made by other threads cannot change the count this test
// compares.
thread_local std::size_t allocations = 0;
}  // namespace

// Replacing the global pair makes malloc and free the allocator of the whole test program.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  // A zero-byte request is rounded up to one, because malloc(0) may return null, which would
  // otherwise be taken for failure.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
// The sized form is replaced too, since the compiler may call it instead of the unsized one. Both
// must free what malloc returned.
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace zelvor::log {
namespace {

using internal::Record;
using internal::SpanRecord;

// Restores the default configuration after a test that changes it.
struct DefaultLogging {
  // Runs even when an ASSERT leaves the test early, so later tests start from text output and an
  // "info" filter.
  ~DefaultLogging() { init(Format::Text, Filter()); }
};

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  // A fixed instant with a microsecond part, so the expected timestamps can be spelled out
  // exactly. The 125 microseconds appear as the six-digit fraction .000125.
  return sys_days{year{2024} / 5 / 1} + hours{9} + minutes{30} + microseconds{125};
}

TEST(LogTest, EnabledFollowsTheConfiguredFilter) {
  DefaultLogging restore;
  // Before any init in this test, the default "info" filter applies.
  EXPECT_TRUE(enabled(Level::Info, "txu_driver"));
  EXPECT_FALSE(enabled(Level::Debug, "txu_driver"));
  init(Format::Text, Filter::parse("txu_driver=trace,warn"));
  // The txu_driver directive covers txu_driver::hsp; txu_runtime falls back to the bare warn.
  EXPECT_TRUE(enabled(Level::Trace, "txu_driver::hsp"));
  EXPECT_FALSE(enabled(Level::Info, "txu_runtime"));
  init(Format::Text, Filter::parse("off"));
  EXPECT_FALSE(enabled(Level::Error, "txu_driver"));
}

TEST(LogTest, DecidingWhetherAnEventIsEnabledDoesNotAllocate) {
  DefaultLogging restore;
  init(Format::Text, Filter::parse("warn,txu_codegen::mid=debug,txu_driver=off"));
  std::size_t const before = allocations;
  bool any = false;
  for (int i = 0; i < 100; ++i) {
    // Of the four checks, only the DEBUG one passes, through txu_codegen::mid=debug. TRACE is
    // below it, txu_driver is off, and INFO on brakkel is below warn. So `any` proves real
    // matching happened without allocating.
    any |= enabled(Level::Trace, "txu_codegen::mid::planner");
    any |= enabled(Level::Debug, "txu_codegen::mid::planner");
    any |= enabled(Level::Error, "txu_driver::hsp");
    any |= enabled(Level::Info, "brakkel");
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(allocations, before);
  // The counter does see allocations.
  auto* probe = new std::string(100, 'x');
  delete probe;
  EXPECT_GT(allocations, before);
}

TEST(LogTest, MacroBuildsFieldsOnlyWhenEnabled) {
  Capture capture("info");
  int built = 0;
  auto costly = [&] {
    ++built;
    return std::string("value");
  };
  // DEBUG is below the capture's "info" filter, so the macro skips the call and costly() never
  // runs. That is why `built` ends at 1.
  ZELVOR_EVENT(Level::Debug, "a", "skipped", {"field", costly()});
  ZELVOR_EVENT(Level::Info, "a", "written", {"field", costly()}, {"count", 3});
  EXPECT_EQ(built, 1);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].message, "written");
  EXPECT_EQ(events[0].field("field"), "value");
  EXPECT_EQ(events[0].field("count"), "3");
  // A missing field renders as an empty string, not as an error.
  EXPECT_EQ(events[0].field("absent"), "");
}

TEST(LogTest, CaptureRendersFieldValuesAsText) {
  Capture capture;
  event(Level::Trace, "t", "values",
        {{"signed", -5},
         {"unsigned", std::uint64_t{18446744073709551615ULL}},
         {"float", 1.0},
         {"fraction", 0.125},
         {"flag", true},
         {"text", "two words"}});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  const CapturedEvent& e = events[0];
  EXPECT_EQ(e.level, Level::Trace);
  EXPECT_EQ(e.target, "t");
  EXPECT_EQ(e.field("signed"), "-5");
  EXPECT_EQ(e.field("unsigned"), "18446744073709551615");
  // A whole-number double keeps its decimal point when rendered, so 1.0 is not shown as "1".
  EXPECT_EQ(e.field("float"), "1.0");
  EXPECT_EQ(e.field("fraction"), "0.125");
  EXPECT_EQ(e.field("flag"), "true");
  EXPECT_EQ(e.field("text"), "two words");
}

TEST(LogTest, EventsNameTheSpansOfTheirThread) {
  Capture capture;
  {
    Span build("txu_codegen.package.build", {{"tiles", 64}});
    event(Level::Info, "txu_codegen::package", "in build");
    {
      Span phase("txu_codegen.package.phase", {{"phase", "lower_mid"}});
      event(Level::Info, "txu_codegen::package", "in phase");
      // Another thread does not see this thread's spans.
      std::thread([] { event(Level::Info, "txu_codegen::package", "other thread"); }).join();
    }
    event(Level::Info, "txu_codegen::package", "after phase");
  }
  event(Level::Info, "txu_codegen::package", "outside");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 5U);
  using Names = std::vector<std::string>;
  EXPECT_EQ(events[0].spans, Names{"txu_codegen.package.build"});
  EXPECT_EQ(events[1].spans, (Names{"txu_codegen.package.build", "txu_codegen.package.phase"}));
  EXPECT_EQ(events[2].message, "other thread");
  EXPECT_EQ(events[2].spans, Names{});
  EXPECT_EQ(events[3].spans, Names{"txu_codegen.package.build"});
  EXPECT_EQ(events[4].spans, Names{});
}

TEST(LogTest, CaptureCollectsFromAllThreadsThroughItsFilter) {
  // DEBUG on hot::path passes through hot=trace; INFO on cold is below warn. So 8 threads times
  // 100 give exactly 800 kept events.
  Capture capture("warn,hot=trace");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) {
        event(Level::Debug, "hot::path", "kept", {{"thread", t}});
        event(Level::Info, "cold", "dropped");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto events = capture.events();
  EXPECT_EQ(events.size(), 800U);
  for (const auto& e : events) EXPECT_EQ(e.message, "kept");
}

TEST(LogTest, RecordedEventsComeOutWhenDeliveredInsideTheDeliveringThreadsSpans) {
  Capture capture("info");
  RecordedEvents recorded;
  {
    Span build("txu_codegen.package.build");
    // Starts after build opens, so build is not stored with the recorded events.
    Recording const recording(recorded);
    event(Level::Info, "a", "first", {{"n", 1}, {"ratio", 0.5}, {"flag", true}, {"text", "x y"}});
    // Filtered when emitted, before recording, so only two events are stored.
    event(Level::Debug, "a", "filtered out");
    Span inner("txu_codegen.package.phase");
    event(Level::Warn, "b", "second");
  }
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(recorded.empty());
  {
    Span phase("txu_codegen.package.phase");
    // Delivered inside a new phase span. "first" gets only this span. "second" gets this span
    // followed by the inner span that was opened while recording.
    recorded.deliver();
  }
  EXPECT_TRUE(recorded.empty());
  // Delivering an already emptied set is a no-op and adds no events.
  recorded.deliver();  // nothing left

  auto const events = capture.events();
  ASSERT_EQ(events.size(), 2U);
  using Names = std::vector<std::string>;
  EXPECT_EQ(events[0].message, "first");
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "a");
  // Fields keep their given order, and 0.5 renders as "0.5".
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"n", "1"}, {"ratio", "0.5"}, {"flag", "true"}, {"text", "x y"}}));
  // The span open when the recording began is not the event's; the one opened inside it is.
  EXPECT_EQ(events[0].spans, Names{"txu_codegen.package.phase"});
  EXPECT_EQ(events[1].message, "second");
  EXPECT_EQ(events[1].spans, (Names{"txu_codegen.package.phase", "txu_codegen.package.phase"}));
}

TEST(LogTest, EventsOfParallelTasksComeInTaskOrderThroughNestedRecordings) {
  Capture capture("info");
  constexpr int tasks = 8;
  RecordedEvents outer;
  {
    // A task records its own subtasks, which run on threads of their own, and delivers them into
    // its recording; the waiting thread delivers the tasks in order.
    Recording const recording(outer);
    // Sized up front so that each thread writes its own element without the vector reallocating
    // underneath it.
    std::vector<RecordedEvents> per_task(tasks);
    std::vector<std::thread> threads;
    // Threads start in reverse order, so a correct result shows that order comes from delivery,
    // not from start or finish order.
    for (int t = tasks - 1; t >= 0; --t) {
      threads.emplace_back([t, &per_task] {
        Recording const task(per_task[static_cast<std::size_t>(t)]);
        std::vector<RecordedEvents> per_step(2);
        std::vector<std::thread> steps;
        for (int step = 1; step >= 0; --step) {
          steps.emplace_back([t, step, &per_step] {
            Recording const one(per_step[static_cast<std::size_t>(step)]);
            event(Level::Info, "a", "step", {{"task", t}, {"step", step}});
          });
        }
        for (auto& thread : steps) thread.join();
        // Emitted before the steps are delivered into this task's recording, so each task's own
        // event precedes its steps, which then follow in index order.
        event(Level::Info, "a", "task", {{"task", t}});
        for (RecordedEvents& step : per_step) step.deliver();
      });
    }
    for (auto& thread : threads) thread.join();
    // The main thread's outer Recording is active here, so delivery adds to outer and nothing
    // reaches the capture yet.
    for (RecordedEvents& task : per_task) task.deliver();
    EXPECT_TRUE(capture.events().empty());
  }
  // Opened after the outer recording ended, and no span was opened during any recording, so every
  // event names this span alone.
  Span phase("txu_codegen.package.phase", {{"phase", "lower_exchanges"}});
  outer.deliver();

  std::vector<std::string> order;
  for (const CapturedEvent& e : capture.events()) {
    // For example, the second step of task 3 becomes "step31"; the task event becomes "task3".
    order.push_back(e.message + e.field("task") + e.field("step"));
    EXPECT_EQ(e.spans, std::vector<std::string>{"txu_codegen.package.phase"});
  }
  std::vector<std::string> expected;
  for (int t = 0; t < tasks; ++t) {
    std::string const task = std::to_string(t);
    expected.insert(expected.end(), {"task" + task, "step" + task + "0", "step" + task + "1"});
  }
  EXPECT_EQ(order, expected);
}

TEST(LogFormatTest, TextLineShowsSpansTargetMessageAndFields) {
  std::vector<SpanRecord> spans{{"txu_codegen.package.build", {{"tiles", FieldValue{std::int64_t{64}}}}},
                                {"txu_codegen.package.phase", {}}};
  std::vector<Field> fields{
      {"phase", "lower_mid"}, {"elapsed_ms", 12}, {"success", true}, {"note", "a b"}, {"empty", ""}};
  Record record{fixed_time(), Level::Info, "txu_codegen::package", "package build phase finished", fields, spans};
  // The level is padded to five characters, spans are joined by ':' with their fields in braces,
  // and string values with blanks or empty strings are quoted while "lower_mid" is not.
  EXPECT_EQ(internal::format_text(record),
            "2024-05-01T09:30:00.000125Z  INFO txu_codegen.package.build{tiles=64}:txu_codegen.package.phase: "
            "txu_codegen::package: package build phase finished phase=lower_mid elapsed_ms=12 success=true "
            "note=\"a b\" empty=\"\"");
  Record bare{fixed_time(), Level::Error, "a", "m", {}, {}};
  // Without spans or fields, the span section and the trailing fields disappear.
  EXPECT_EQ(internal::format_text(bare), "2024-05-01T09:30:00.000125Z ERROR a: m");
}

TEST(LogFormatTest, JsonRecordParsesWithTypedFields) {
  std::vector<SpanRecord> spans{{"txu_codegen.package.build", {}},
                                {"txu_codegen.package.phase", {{"phase", FieldValue{std::string("emit")}}}}};
  std::vector<Field> fields{
      {"count", 3}, {"ratio", 0.5}, {"ok", false}, {"message", "not the message"}, {"bad", std::string("\xff\"quote")}};
  Record record{fixed_time(), Level::Warn, "txu_codegen::place", "tile allocation\ndoes not fit", fields, spans};
  std::string const line = internal::format_json(record);
  // The newline in the message must be escaped so that each record stays one line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["timestamp"], "2024-05-01T09:30:00.000125Z");
  EXPECT_EQ(json["level"], "WARN");
  EXPECT_EQ(json["target"], "txu_codegen::place");
  EXPECT_EQ(json["fields"]["message"], "tile allocation\ndoes not fit");
  EXPECT_EQ(json["fields"]["count"], 3);
  EXPECT_EQ(json["fields"]["ratio"], 0.5);
  EXPECT_EQ(json["fields"]["ok"], false);
  // A byte that is not valid UTF-8 comes out as the Unicode replacement character, and the quote
  // survives escaping.
  EXPECT_EQ(json["fields"]["bad"], "\xEF\xBF\xBD\"quote");
  ASSERT_EQ(json["spans"].size(), 2U);
  EXPECT_EQ(json["spans"][0]["name"], "txu_codegen.package.build");
  EXPECT_EQ(json["spans"][1]["name"], "txu_codegen.package.phase");
  EXPECT_EQ(json["spans"][1]["phase"], "emit");
}

TEST(LogOutputTest, WritesOneLinePerEventToStandardOutput) {
  DefaultLogging restore;
  init(Format::Json, Filter::parse("info"));
  testing::internal::CaptureStdout();
  event(Level::Info, "txu_runtime", "first", {{"n", 1}});
  event(Level::Debug, "txu_runtime", "filtered out");
  {
    Span build("txu_codegen.package.build");
    event(Level::Error, "txu_codegen::memory", "tile allocation does not fit", {{"tile", 7}});
  }
  // Switching format mid-stream shows that init takes effect for the very next event.
  init(Format::Text, Filter::parse("info"));
  event(Level::Warn, "brakkel", "as text");
  // A delivered event names the delivering thread's spans, then those opened while recording.
  RecordedEvents recorded;
  {
    Recording const recording(recorded);
    Span inner("txu_codegen.package.phase", {{"phase", "place"}});
    event(Level::Info, "brakkel", "recorded", {{"n", 2}});
  }
  {
    Span build("txu_codegen.package.build", {{"tiles", 64}});
    // The delivered line names the delivering thread's build span first, then the phase span
    // opened while recording.
    recorded.deliver();
  }
  std::string const output = testing::internal::GetCapturedStdout();

  std::istringstream lines(output);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // Four lines: "first", the ERROR, "as text" and "recorded". The DEBUG event is dropped.
  ASSERT_EQ(all.size(), 4U) << output;
  auto first = nlohmann::json::parse(all[0]);
  EXPECT_EQ(first["fields"]["message"], "first");
  EXPECT_EQ(first["fields"]["n"], 1);
  auto second = nlohmann::json::parse(all[1]);
  EXPECT_EQ(second["level"], "ERROR");
  EXPECT_EQ(second["spans"][0]["name"], "txu_codegen.package.build");
  EXPECT_FALSE(nlohmann::json::accept(all[2]));
  // Checked by suffix because the timestamp is real time. The two spaces come from padding WARN to
  // five characters.
  EXPECT_TRUE(all[2].ends_with("  WARN brakkel: as text")) << all[2];
  EXPECT_TRUE(
      all[3].ends_with("  INFO txu_codegen.package.build{tiles=64}:txu_codegen.package.phase{phase=place}: "
                       "brakkel: recorded n=2"))
      << all[3];
}

TEST(LogOutputTest, EnvironmentSelectsFormatAndFilter) {
  const char* old_format = std::getenv("TXU_LOG_FORMAT");
  const char* old_filter = std::getenv("SPDLOG_LEVEL");
  // Copied into strings because setenv and unsetenv below may invalidate the pointers getenv
  // returned.
  std::string const saved_format = old_format != nullptr ? old_format : "";
  std::string const saved_filter = old_filter != nullptr ? old_filter : "";

  unsetenv("TXU_LOG_FORMAT");
  unsetenv("SPDLOG_LEVEL");
  EXPECT_EQ(format_from_environment(), Format::Text);
  EXPECT_EQ(filter_from_environment(), "info");
  // Only the exact lowercase "json" selects JSON; upper case, a trailing blank or an empty value
  // all give Text.
  for (const char* text : {"JSON", "json ", "", "text"}) {
    setenv("TXU_LOG_FORMAT", text, 1);
    EXPECT_EQ(format_from_environment(), Format::Text) << text;
  }
  setenv("TXU_LOG_FORMAT", "json", 1);
  EXPECT_EQ(format_from_environment(), Format::Json);
  setenv("SPDLOG_LEVEL", "txu_driver=trace", 1);
  EXPECT_EQ(filter_from_environment(), "txu_driver=trace");

  // Puts the variables back as they were, unsetting any that were absent, so later tests see the
  // original environment.
  if (old_format != nullptr)
    setenv("TXU_LOG_FORMAT", saved_format.c_str(), 1);
  else
    unsetenv("TXU_LOG_FORMAT");
  if (old_filter != nullptr)
    setenv("SPDLOG_LEVEL", saved_filter.c_str(), 1);
  else
    unsetenv("SPDLOG_LEVEL");
}

}  // namespace
}  // namespace zelvor::log
