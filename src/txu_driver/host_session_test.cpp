// Tests of the host session over the simulated device: arena layout, attach and detach orders,
// the start handshakes, streamed steps, refused calls and collection.
#include "txu_driver/host_session.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "txu_driver/testing/simulated_device.hpp"
#include "zelvor/log.hpp"

namespace txu_driver {
namespace {

using namespace std::chrono_literals;
using testing::open_simulated_device;
using testing::SimulatedDevice;
using txu_package::HostCall;
using txu_package::HostExchange;
using txu_package::HostPage;
using txu_package::HostSlice;
using Kind = txu_sim::Access::Kind;
using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The page ids that streaming_exchange declares and the tests read back through pages(); inputs,
// outputs and the command word each get their own page.
constexpr std::uint32_t input_page = 10;
constexpr std::uint32_t output_page = 11;
constexpr std::uint32_t command_page = 12;

// Pages 10 (inputs), 11 (outputs) and 12 (command word at 4), all required. "run" has three
// 8-byte input slices in batches {0} and {1, 2}, two output slices (8 and 4 bytes) in one batch.
HostExchange streaming_exchange(std::uint32_t steps) {
  // Input batch ends {1, 3} split the input slices into [0, 1) and [1, 3), and output batch end
  // {2} makes [0, 2), as host_batch_ranges turns ends into ranges; the refused-call test shows
  // these batches allow at most 8 steps, so phases is the knob the tests turn.
  HostCall run{.name = "run",
               .command = 0xC0DE,
               .phases = steps,
               .inputs = {HostSlice{.page = input_page, .page_offset = 0, .buffer_offset = 0, .length = 8},
                          HostSlice{.page = input_page, .page_offset = 8, .buffer_offset = 8, .length = 8},
                          HostSlice{.page = input_page, .page_offset = 16, .buffer_offset = 16, .length = 8}},
               .outputs = {HostSlice{.page = output_page, .page_offset = 0, .buffer_offset = 0, .length = 8},
                           HostSlice{.page = output_page, .page_offset = 8, .buffer_offset = 8, .length = 4}},
               .input_batch_ends = {1, 3},
               .output_batch_ends = {2}};
  // The startup mark shows up only as the startup_mark log field in the handshake test; the
  // required pages are listed in the order the tests expect attaching to follow and detaching to
  // reverse.
  return HostExchange{.startup_mark = 7,
                      .command_page = command_page,
                      .command_offset = 4,
                      .pages = {HostPage{.id = input_page, .size = 64}, HostPage{.id = output_page, .size = 64},
                                HostPage{.id = command_page, .size = 16}},
                      .required_pages = {input_page, output_page, command_page},
                      .calls = {std::move(run)}};
}

// Byte i is first + i cut to eight bits, so counting(4, 9) gives 9, 10, 11, 12; the tests use
// distinct byte values to tell which slice landed where.
std::vector<std::uint8_t> counting(std::size_t bytes, std::uint8_t first = 1) {
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(first + i);
  return data;
}

// Fixes the page size at 4096 so offsets are predictable, starts the session, then clears the
// access log so a test sees only its own accesses; EXPECT rather than ASSERT because gtest's
// ASSERT needs a void function.
HostSession started_session(SimulatedDevice& s, HostExchange exchange) {
  auto session = HostSession::create_with_page_size(s.device, std::move(exchange), 4096);
  EXPECT_TRUE(session.has_value());
  EXPECT_TRUE(session->start().has_value());
  s.sim->clear_access_log();
  return std::move(*session);
}

// Collects the values of requests to 0xC008ED0C, which carry the id of each detached page, in log
// order, so tests can check the detach order.
std::vector<std::uint64_t> detached_ids(const SimulatedDevice& s) {
  std::vector<std::uint64_t> ids;
  for (const txu_sim::Access& access : s.sim->access_log()) {
    if (access.kind == Kind::Request && access.address == 0xC008ED0C) ids.push_back(access.value);
  }
  return ids;
}

// Pages are placed at the next multiple of 4096 after the previous page's end: page 1 takes [0,
// 100), page 2 starts at 4096 and ends at 9096, page 3 starts at 12288 with length 0.
TEST(HostSession, PagesLieOnPageBoundariesAndOnlyRequiredOnesAreAttached) {
  auto s = open_simulated_device();
  HostExchange exchange{
      .command_page = 1,
      .pages = {HostPage{.id = 1, .size = 100}, HostPage{.id = 2, .size = 5000}, HostPage{.id = 3, .size = 0}},
      .required_pages = {1, 2},
      .calls = {}};
  auto session = HostSession::create_with_page_size(s.device, exchange, 4096);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->pages().at(1), (HostPageRange{.offset = 0, .length = 100}));
  EXPECT_EQ(session->pages().at(2), (HostPageRange{.offset = 4096, .length = 5000}));
  EXPECT_EQ(session->pages().at(3), (HostPageRange{.offset = 12288, .length = 0}));
  // The arena ends where the last page ends and is not rounded up, so a zero-length page at 12288
  // gives exactly 12288.
  EXPECT_EQ(session->arena().size(), 12288U) << "the empty last page starts at 12288 and adds nothing";

  // Dropping page 3 leaves page 2's end, 4096 + 5000 = 9096, as the arena size.
  exchange.pages.pop_back();
  auto two_pages = HostSession::create_with_page_size(s.device, exchange, 4096);
  ASSERT_TRUE(two_pages.has_value());
  EXPECT_EQ(two_pages->arena().size(), 9096U);
  ASSERT_TRUE(two_pages->start().has_value());
  const std::uint8_t* arena = two_pages->arena().data();
  // Only pages 1 and 2 are required, and here those are both pages, so two host buffers exist,
  // each at its page's own address inside the arena.
  s.sim->inspect([&](txu_sim::State& state) {
    ASSERT_EQ(state.kernel.host_buffers.size(), 2U);
    EXPECT_EQ(state.kernel.host_buffers.at(1).length, 100U);
    EXPECT_EQ(state.kernel.host_buffers.at(1).address, reinterpret_cast<std::uintptr_t>(arena));
    EXPECT_EQ(state.kernel.host_buffers.at(2).address, reinterpret_cast<std::uintptr_t>(arena + 4096));
  });

  // With no pages the arena still has one byte, and start sends only the 0xED12 request because
  // there are no attach requests.
  auto empty = HostSession::create_with_page_size(s.device, HostExchange{}, 4096);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->arena().size(), 1U);
  s.sim->clear_access_log();
  ASSERT_TRUE(empty->start().has_value());
  EXPECT_EQ(s.requests(), std::vector<std::uint32_t>{0xED12});
}

// 0 and -4096 are not positive, and 3 and 4097 are not powers of two, so each is refused before
// anything is mapped.
TEST(HostSession, RefusesPageSizesAndArenasThatDoNotFit) {
  auto s = open_simulated_device();
  for (const std::int64_t size : {std::int64_t{0}, std::int64_t{-4096}, std::int64_t{3}, std::int64_t{4097}}) {
    EXPECT_EQ(HostSession::create_with_page_size(s.device, HostExchange{}, size).error().message(),
              "invalid device data: invalid host page size");
  }
  // Page 1 would start at 4096 and end past UINT64_MAX, so layout reports the overflow as a
  // too-large arena.
  const HostExchange huge{.pages = {HostPage{.id = 0, .size = 1}, HostPage{.id = 1, .size = UINT64_MAX - 100}},
                          .required_pages = {},
                          .calls = {}};
  EXPECT_EQ(HostSession::create_with_page_size(s.device, huge, 4096).error().message(),
            "invalid device data: host page arena is too large");
  // 2^60 bytes passes layout but cannot be mapped, so the pinned allocation's ENOMEM comes back
  // with its OS text.
  const HostExchange unmappable{
      .pages = {HostPage{.id = 0, .size = std::uint64_t{1} << 60}}, .required_pages = {}, .calls = {}};
  EXPECT_EQ(HostSession::create_with_page_size(s.device, unmappable, 4096).error().message(),
            "allocate pinned host buffer: Cannot allocate memory (os error 12)");
}

TEST(HostSession, StartHandshakesAroundTheAttachedPages) {
  auto s = open_simulated_device();
  zelvor::log::Capture capture("info");
  auto session = HostSession::create_with_page_size(s.device, streaming_exchange(0), 4096);
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->start().has_value());
  std::vector<std::string> accesses;
  for (const txu_sim::Access& access : s.sim->access_log()) accesses.push_back(txu_sim::debug_string(access));
  // The order expected by the next assertions: one prelude of register writes and reads and an
  // 0xed12 request, then for each required page a 0x3044 write followed by an attach request, then
  // an acknowledgement of 0x3030 with its read-backs.
  const std::vector<std::string> expected = {
      "Write(0x3044 <- 0x800)",
      "Write(0x302c <- 0x1)",
      "Read(0x302c -> 0x0)",
      "Read(0x3030 -> 0x0)",
      "Request(0xed12, 0x0, error 0)",
      "Write(0x3044 <- 0x800)",
      "Request(0xc008ed0b",
      "Write(0x3044 <- 0x800)",
      "Request(0xc008ed0b",
      "Write(0x3044 <- 0x800)",
      "Request(0xc008ed0b",
      "Write(0x3030 <- 0x1)",
      "Read(0x3030 -> 0x0)",
      "Read(0x3030 -> 0x0)",
  };
  ASSERT_EQ(accesses.size(), expected.size());
  // Prefix match, because request lines carry more text after the address than the test pins down.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(accesses[i].starts_with(expected[i])) << accesses[i];
  EXPECT_EQ(session->attached(), (std::vector<std::uint32_t>{input_page, output_page, command_page}));
  std::vector<std::string> messages;
  for (const auto& event : capture.events()) messages.push_back(event.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"starting host exchange session", "attaching host exchange pages",
                                                "host exchange session started"}));
  EXPECT_EQ(capture.events()[0].field("startup_mark"), "7");
}

TEST(HostSession, AttachFailureDetachesEarlierPagesInReverse) {
  auto s = open_simulated_device();
  // Makes attaching page 12, the last required page, fail with EIO, so pages 10 and 11 are already
  // attached when it fails.
  s.sim->inspect([](txu_sim::State& state) { state.faults.failing_buffer_ids[command_page] = EIO; });
  auto session = HostSession::create_with_page_size(s.device, streaming_exchange(0), 4096);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->start().error().message(), "attach host buffer: Input/output error (os error 5)");
  // The undo runs last-attached first, so output_page is detached before input_page, and the
  // failed page is not detached at all.
  EXPECT_EQ(detached_ids(s), (std::vector<std::uint64_t>{output_page, input_page}));
  EXPECT_TRUE(session->attached().empty());
  EXPECT_EQ(s.sim->inspect([](txu_sim::State& state) { return state.kernel.host_buffers.size(); }), 0U);
  // A session whose start failed has nothing attached, and a call is refused before it touches the
  // device.
  EXPECT_EQ(session->invoke_streaming_deferred("run", counting(24)).error().message(),
            "invalid device data: host session not attached");
}

TEST(HostSession, DroppingDetachesInReverseAttachOrder) {
  auto s = open_simulated_device();
  { HostSession session = started_session(s, streaming_exchange(0)); }
  EXPECT_EQ(detached_ids(s), (std::vector<std::uint64_t>{command_page, output_page, input_page}));
  EXPECT_EQ(s.sim->inspect([](txu_sim::State& state) { return state.kernel.host_buffers.size(); }), 0U);
}

TEST(HostSession, SevenStepsCopyInputBatchesThenCaptureTheOutputBatch) {
  auto s = open_simulated_device();
  HostSession session = started_session(s, streaming_exchange(7));
  const std::uint8_t* arena = session.arena().data();
  const std::uint64_t inputs_at = session.pages().at(input_page).offset;
  const std::uint64_t outputs_at = session.pages().at(output_page).offset;
  // At every acknowledgement the device looks at the input page; before step 6 it writes the
  // outputs, and afterwards it overwrites them.
  std::vector<std::vector<std::uint8_t>> seen;
  // Stands in for the device at each nonzero write to 0x3030: it snapshots the 24 input bytes,
  // writes outputs on the 6th acknowledgement and clobbers them on the 7th, then resets the
  // register to 0 so the session's wait for 0 is met.
  s.sim->on_write(0x3030, [&](txu_sim::State& state, std::uint32_t offset, std::uint32_t value) {
    if (value == 0) return;
    seen.emplace_back(arena + inputs_at, arena + inputs_at + 24);
    auto* outputs = const_cast<std::uint8_t*>(arena + outputs_at);
    if (seen.size() == 6) std::memcpy(outputs, counting(12, 100).data(), 12);
    if (seen.size() == 7) std::memset(outputs, 0xEE, 12);
    state.registers[offset / 4] = 0;
  });

  const std::vector<std::uint8_t> input = counting(24);
  auto call = session.invoke_streaming_deferred("run", input);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  const std::vector<std::uint8_t> none(24, 0);
  std::vector<std::uint8_t> first = input;
  std::fill(first.begin() + 8, first.end(), 0);
  // The first two acknowledgements see only slice 0, bytes 1..8 with zeros after; from the third
  // on, batch {1, 2} has been copied and all 24 bytes are present.
  const std::vector<std::vector<std::uint8_t>> expected = {first, first, input, input, input, input, input};
  EXPECT_EQ(seen, expected);
  std::uint32_t command = 0;
  // The command word 0xC0DE sits at offset 4 of the command page, as command_offset says.
  std::memcpy(&command, arena + session.pages().at(command_page).offset + 4, 4);
  EXPECT_EQ(command, 0xC0DEU);

  // Both output slices were captured at step 6; collect returns them as captured.
  EXPECT_EQ(session.collect(*call).value(), counting(12, 100));
  // A second collect has no pending output and reads the pages afresh.
  EXPECT_EQ(session.collect(*call).value(), std::vector<std::uint8_t>(12, 0xEE));
}

TEST(HostSession, StepsThatEndBeforeTheOutputsLeaveThemToCollect) {
  auto s = open_simulated_device();
  HostSession session = started_session(s, streaming_exchange(0));
  // The log capture starts after start, so only the invoke's own event is counted.
  zelvor::log::Capture capture("info");
  auto call = session.invoke_streaming_deferred("run", counting(24));
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(s.reads().empty()) << "a call without steps makes no handshake";
  EXPECT_TRUE(s.writes().empty());
  ASSERT_EQ(capture.events().size(), 1U);
  EXPECT_EQ(capture.events()[0].message, "invoking streaming host exchange call");
  // 49374 is 0xC0DE in decimal.
  EXPECT_EQ(capture.events()[0].field("command"), "49374");
  EXPECT_EQ(capture.events()[0].field("phases"), "0");
  // Nothing was captured with zero steps, so collect must read the page; writing 0x5A straight
  // into the arena proves it reads at collect time.
  std::memset(session.arena().data() + session.pages().at(output_page).offset, 0x5A, 12);
  EXPECT_EQ(session.collect(*call).value(), std::vector<std::uint8_t>(12, 0x5A));
}

TEST(HostSession, RefusedCallsChangeNothing) {
  struct Case {
    std::string name;
    std::size_t input_bytes;
    std::uint32_t steps;
    std::string error;
  };
  // The input slices cover 3 × 8 = 24 bytes, so 23 and 25 are refused; names are matched
  // case-sensitively; 9 steps exceed the most the batches allow.
  const std::vector<Case> cases = {
      {"run", 23, 7, "invalid device data: run expects 24 bytes"},
      {"run", 25, 7, "invalid device data: run expects 24 bytes"},
      {"Run", 24, 7, "invalid device data: unknown host call Run"},
      {"run", 24, 9, "invalid device data: host call run has 9 steps, but its batches take at most 8"},
  };
  for (const Case& c : cases) {
    auto s = open_simulated_device();
    HostSession session = started_session(s, streaming_exchange(c.steps));
    EXPECT_EQ(session.invoke_streaming_deferred(c.name, counting(c.input_bytes)).error().message(), c.error);
    // Each refused call leaves the device untouched and writes no command word, so a failed call
    // needs no cleanup.
    EXPECT_TRUE(s.sim->access_log().empty());
    EXPECT_EQ(session.arena()[session.pages().at(command_page).offset + 4], 0) << "no command word";
  }
  auto s = open_simulated_device();
  HostSession session = started_session(s, streaming_exchange(8));
  EXPECT_TRUE(session.invoke_streaming_deferred("run", counting(24)).has_value()) << "8 steps are allowed";
}

TEST(HostSession, StepWaitsFailAsTheyShould) {
  auto s = open_simulated_device();
  HostSession session = started_session(s, streaming_exchange(3));
  // The device no longer clears 0x3030, so the first step's wait for 0 times out, and the error
  // names call, phase 0 of 3 and the register.
  s.sim->inspect([](txu_sim::State& state) { state.mark(0x3030)->acknowledges = false; });
  EXPECT_EQ(session.invoke_streaming_deferred("run", counting(24)).error().message(),
            "device timeout: host call run phase 0/3: device timeout: HSP register 0x3030: expected 0, observed 1");

  // A failing poll callback ends the wait before a step as its own error.
  int polls = 0;
  auto failing = [&](const Device&) -> DriverResult<> {
    ++polls;
    return std::unexpected(DriverError::Invalid{"checkpoint failed"});
  };
  // The poll error ends the wait at once, unwrapped, after one call, instead of the timeout seen
  // above.
  EXPECT_EQ(session.invoke_streaming_deferred_with_poll("run", counting(24), failing).error().message(),
            "invalid device data: checkpoint failed");
  EXPECT_EQ(polls, 1);
}

TEST(HostSession, SliceCopiesStayInsideArenaAndBuffers) {
  // Page 1 is [32, 48); page 2 is [60, 76) and runs past the 64-byte arena.
  std::vector<std::uint8_t> arena(64);
  const HostPageMap pages = {{1, HostPageRange{.offset = 32, .length = 16}},
                             {2, HostPageRange{.offset = 60, .length = 16}}};
  const std::vector<std::uint8_t> input = counting(16);
  // Input bytes 8..15, valued 9..16, go to arena 40..47 (page offset 32 + 8), hence arena[40] ==
  // 9.
  EXPECT_TRUE(copy_input_slice(arena, pages, {.page = 1, .page_offset = 8, .buffer_offset = 8, .length = 8}, input));
  EXPECT_EQ(arena[40], 9);
  EXPECT_EQ(copy_input_slice(arena, pages, {.page = 3, .length = 1}, input).error().message(),
            "invalid device data: missing input page");
  // 9 + 8 = 17 exceeds page 1's 16 bytes.
  EXPECT_EQ(copy_input_slice(arena, pages, {.page = 1, .page_offset = 9, .length = 8}, input).error().message(),
            "invalid device data: host slice of page 1 lies outside it");
  // Even one byte at page 2's start fails, because the page range itself leaves the arena; it is
  // reported as lying outside the page.
  EXPECT_EQ(copy_input_slice(arena, pages, {.page = 2, .length = 1}, input).error().message(),
            "invalid device data: host slice of page 2 lies outside it");
  // UINT64_MAX + 2 overflows, and that is reported as falling outside the input rather than
  // wrapping to a small offset.
  EXPECT_EQ(
      copy_input_slice(arena, pages, {.page = 1, .buffer_offset = UINT64_MAX, .length = 2}, input).error().message(),
      "invalid device data: host slice of page 1 lies outside the call's bytes");
  PendingOutput output{.bytes = std::vector<std::uint8_t>(4)};
  EXPECT_EQ(capture_output_slice(arena, pages, {.page = 4, .length = 1}, output).error().message(),
            "invalid device data: missing output page");
  // 1 + 4 = 5 exceeds the 4-byte output buffer.
  EXPECT_EQ(capture_output_slice(arena, pages, {.page = 1, .buffer_offset = 1, .length = 4}, output).error().message(),
            "invalid device data: host slice of page 1 lies outside the call's bytes");
  // Arena 40..43 hold 9..12 from the earlier input copy; these become the output bytes, and the
  // capture count goes up to 1.
  EXPECT_TRUE(capture_output_slice(arena, pages, {.page = 1, .page_offset = 8, .length = 4}, output));
  EXPECT_EQ(output.bytes, counting(4, 9));
  EXPECT_EQ(output.captured, 1U);

  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  // Each range runs from the previous end, starting at 0, to the current end; no ends give no
  // ranges.
  EXPECT_EQ(host_batch_ranges(std::vector<std::uint32_t>{2, 3, 7}), (Ranges{{0, 2}, {2, 3}, {3, 7}}));
  EXPECT_TRUE(host_batch_ranges({}).empty());
}

}  // namespace
}  // namespace txu_driver
