// Phase replay: spans and samples, the build's refusals and event order, and the readback service
// on a simulated device whose tile contexts and words the tests set by hand.
#include "brakkel/exchange_stress/phase_replay.hpp"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The package-build test helpers, pointed at this test's SDK tree and device sources.
#define ZELVOR_SDK_ROOT BRAKKEL_SDK_ROOT
// Both macros are defined ahead of the include below, where they take effect.
#define ZELVOR_DEVICE_DIR BRAKKEL_DEVICE_DIR
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/tile_program.hpp"
#include "txu_exchange/topology.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim/state.hpp"
#include "txu_sim_io/device_io.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::exchange_stress {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using txu_codegen::exchange::ExchangeActivity;
using txu_codegen::exchange::ExchangeActivityKind;
using txu_codegen::exchange::PhysicalExchangePhase;
using Samples = std::vector<std::pair<std::size_t, std::uint32_t>>;

// window_end is always end + 2. In the package test this makes tile 1's receive cover [6, 22),
// which overlaps its send at [20, 32), giving overlappingTiles=1.
ExchangeActivity activity(std::uint32_t transfer, ExchangeActivityKind kind, std::uint32_t start, std::uint32_t end,
                          std::uint32_t address, std::uint32_t words) {
  ExchangeActivity a;
  a.transfer = transfer;
  a.kind = kind;
  a.start = start;
  a.end = end;
  a.window_end = end + 2;
  a.address = address;
  a.words = words;
  return a;
}

// One tile per activity list. Every tile is inactive, with no receive address, zero horizons and
// an empty patch list. The phase's horizon is left as it is, which the package test expects to
// print as eventCycles=0.
PhysicalExchangePhase phase_of(std::vector<std::vector<ExchangeActivity>> activities) {
  PhysicalExchangePhase phase;
  std::size_t const tiles = activities.size();
  phase.active.assign(tiles, false);  // the rows hold the return word alone
  phase.rows.assign(tiles, std::vector<std::uint32_t>{txu_codegen::exchange_return_word});
  phase.receive_addresses.assign(tiles, 0);
  phase.tile_horizons.assign(tiles, 0);
  phase.row_patches.resize(tiles);
  phase.activities = std::move(activities);
  return phase;
}

// Every case uses phase index 3, so each message names phase 3. The toolchain and runtime paths do
// not exist, so only refusals made before the package build give a useful message here.
std::string build_error(const PhysicalExchangePhase& phase) {
  auto result = build_physical_phase_replay(phase, 3, txu_elf::Toolchain::from_sdk("/nonexistent"), "/nonexistent.S");
  return result ? "ok" : result.error().message();
}

// Tile 0's third word starts a new span because 0x108 is missing, the empty tile 1 gives nothing,
// and tile 2 gets its own span. For the token, address 4 is word index 1, which rotates to 1 <<
// 13.
TEST(PhaseReplaySpans, CutAtGapsAndTiles) {
  std::vector<ReplayTileWords> tiles(3);
  tiles[0] = {{0x100, 1}, {0x104, 2}, {0x10C, 3}};
  tiles[2] = {{0x10C, 4}};
  EXPECT_THAT(memory_spans(tiles),
              ElementsAre(ExpectedSpan{{1, 2}, 0x100, 0}, ExpectedSpan{{3}, 0x10C, 0}, ExpectedSpan{{4}, 0x10C, 2}));
  EXPECT_EQ(replay_token(0, 0), 0xA5A55A5Au);
  EXPECT_EQ(replay_token(1, 4), 0x9E3779B9u ^ (1u << 13) ^ 0xA5A55A5Au);
}

// With limit 5, the first words of all three spans come first, then last words {0,3} and {1,1}
// fill the budget. With limit 7, the three first words and three last words leave one sample for
// the even spread, which is {0,1}. Filtering to tile 1 leaves only span 2.
TEST(PhaseReplaySamples, FirstWordsThenLastWordsThenAnEvenSpread) {
  // Spans of 4, 2 and 4 words on tiles 0, 0 and 1.
  std::vector<ExpectedSpan> const spans = {{{1, 2, 3, 4}, 0x100, 0}, {{5, 6}, 0x200, 0}, {{7, 8, 9, 10}, 0x100, 1}};
  std::vector<std::uint16_t> const all;
  EXPECT_EQ(replay_samples(spans, all, 100).size(), 10u);  // every word
  EXPECT_EQ(replay_samples(spans, all, 10).size(), 10u);
  EXPECT_EQ(replay_samples(spans, all, 5), (Samples{{0, 0}, {0, 3}, {1, 0}, {1, 1}, {2, 0}}));
  EXPECT_EQ(replay_samples(spans, all, 7), (Samples{{0, 0}, {0, 1}, {0, 3}, {1, 0}, {1, 1}, {2, 0}, {2, 3}}));
  EXPECT_EQ(replay_samples(spans, all, 2), (Samples{{0, 0}, {1, 0}}));
  EXPECT_EQ(replay_samples(spans, all, 1), (Samples{{0, 0}}));
  EXPECT_TRUE(replay_samples(spans, all, 0).empty());
  std::vector<std::uint16_t> const second = {1};
  EXPECT_EQ(replay_samples(spans, second, 2), (Samples{{2, 0}, {2, 3}}));
}

TEST(PhaseReplayBuild, RefusesBadPhasesBeforeBuildingAnything) {
  // Sends default to two words at 0x70000 and last ten cycles.
  auto const send = [](std::uint32_t t, std::uint32_t start, std::uint32_t address = 0x70000, std::uint32_t words = 2) {
    return activity(t, ExchangeActivityKind::Send, start, start + 10, address, words);
  };
  // Receives default to two words at 0x71000, starting at cycle 1.
  auto const receive = [](std::uint32_t t, std::uint32_t end, std::uint32_t words = 2) {
    return activity(t, ExchangeActivityKind::Receive, 1, end, 0x71000, words);
  };
  struct Case {
    PhysicalExchangePhase phase;
    std::string error;
  };
  PhysicalExchangePhase inconsistent = phase_of({{}, {}});
  // One short list is enough to make the per-tile lengths disagree.
  inconsistent.receive_addresses.pop_back();
  PhysicalExchangePhase patched = phase_of({{}, {}});
  // Any non-empty patch list on any tile is refused.
  patched.row_patches[1].push_back({{1, 2}, 0});
  std::vector<Case> const cases = {
      {inconsistent, "exchange phase 3 has inconsistent per-tile metadata"},
      {patched, "exchange phase 3 uses repeat patches; replay a concrete iteration instead"},
      {phase_of({{send(0, 5, 0x70002)}, {}}), "phase 3 transfer 0 has unaligned address 0x70002"},
      {phase_of({{send(0, 5)}, {send(0, 6)}}), "phase 3 transfer 0 has multiple senders"},
      {phase_of({{receive(4, 20)}, {}}), "phase 3 transfer 4 has no sender"},
      {phase_of({{send(4, 5)}, {}}), "phase 3 transfer 4 has no receivers"},
      {phase_of({{send(1, 5)}, {receive(1, 20, 3)}}), "phase 3 transfer 1 has inconsistent word counts"},
      {phase_of({{send(1, 5)}, {receive(1, 5)}}), "phase 3 transfer 1 completes a receive before its send snapshot"},
      {phase_of({{send(1, 5)}, {receive(1, 4)}}), "phase 3 transfer 1 completes a receive before its send snapshot"},
      {phase_of({{send(1, 5, 0xFFFFFFF8, 3)}, {}}), "activity address overflow"},
      {phase_of({{send(1, 5, 4, 1u << 30)}, {}}), "activity address overflow"},
      {phase_of({{send(1, 5, 0, (1u << 30) + 1)}, {}}), "activity offset overflow"},
  };
  // Reading the overflow cases: 0xFFFFFFF8 leaves room for 2 words; address 4 leaves room for 2^30
  // − 1; address 0 leaves room for exactly 2^30, so one more is an offset overflow.
  for (Case const& c : cases) EXPECT_EQ(build_error(c.phase), c.error);

  // Index 2 equals the phase count, so it is out of range.
  std::vector<PhysicalExchangePhase> const two = {phase_of({}), phase_of({})};
  auto const toolchain = txu_elf::Toolchain::from_sdk("/nonexistent");
  auto const beyond = build_phase_replay(two, 2, toolchain, "/nonexistent.S");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "exchange phase 2 is out of range");
}

TEST(PhaseReplayBuild, TrimsSnapshotPhases) {
  txu_codegen::exchange::ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 64;
  snapshot.phases.resize(1);
  // Two default-constructed transfers, which the first-transfer and limit checks trim.
  snapshot.phases[0].transfers.resize(2);
  auto const toolchain = txu_elf::Toolchain::from_sdk("/nonexistent");
  auto error = [&](std::size_t phase, std::size_t first, std::optional<std::size_t> limit) {
    auto result = build_schedule_phase_replay(snapshot, phase, first, limit, toolchain, "/nonexistent.S",
                                              zelvor::WorkerPool::shared_default());
    return result ? "ok" : result.error().message();
  };
  EXPECT_EQ(error(1, 0, std::nullopt), "exchange phase 1 is out of range");
  // 3 exceeds the two transfers.
  EXPECT_EQ(error(0, 3, std::nullopt), "--exchange-replay-first-transfer is beyond the selected phase");
  // Skipping both transfers passes, but a limit of 0 is still refused after trimming.
  EXPECT_EQ(error(0, 2, 0), "--exchange-replay-transfer-limit must be nonzero");
  // Two transfers remain for the scheduler with a first transfer equal to the count: none.
  EXPECT_THAT(error(0, 2, std::nullopt), ::testing::Not(HasSubstr("beyond")));
}

// Tests that need a real package build skip when the SDK is missing, and use a temporary kernel
// cache.
class PhaseReplayPackageBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!txu_codegen::package::testing::sdk_available()) GTEST_SKIP() << "the stand-in SDK has not been built";
    txu_codegen::package::testing::TemporaryKernelCache::use();
  }
  zelvor::Result<PhaseReplayPackage> build(const PhysicalExchangePhase& phase) {
    return build_physical_phase_replay(phase, 0, txu_codegen::package::testing::sdk_toolchain(),
                                       txu_codegen::package::testing::device_directory() / "static_runtime.S");
  }
};

TEST_F(PhaseReplayPackageBuild, AppliesReceivesBeforeSendsOfTheSameCycle) {
  // Tile 0 sends two words to tile 1, landing at cycle 20; tile 1 forwards them to tile 2 from
  // cycle 20, so tile 2 receives tile 0's tokens.
  auto phase = phase_of({{activity(0, ExchangeActivityKind::Send, 5, 20, 0x70000, 2)},
                         {activity(0, ExchangeActivityKind::Receive, 6, 20, 0x71000, 2),
                          activity(1, ExchangeActivityKind::Send, 20, 30, 0x71000, 2)},
                         {activity(1, ExchangeActivityKind::Receive, 21, 30, 0x72000, 2)}});
  ::testing::internal::CaptureStderr();
  auto replay = build(phase);
  std::string const err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(replay) << replay.error().message();
  // transfers=2 counts transfer ids, activeTiles=0 because phase_of marks no tile active, and
  // touchedSpans=3 counts one span per tile.
  EXPECT_EQ(err, "exchangeReplay phase=0 transfers=2 activeTiles=0 overlappingTiles=1 eventCycles=0 touchedSpans=3\n");
  std::uint32_t const t0 = replay_token(0, 0x70000);
  std::uint32_t const t1 = replay_token(0, 0x70004);
  // Tile 1 forwards what arrived at cycle 20, so both tiles 1 and 2 end with tile 0's tokens,
  // while tile 0's source words stay unchanged.
  EXPECT_THAT(replay->expected, ElementsAre(ExpectedSpan{{t0, t1}, 0x70000, 0}, ExpectedSpan{{t0, t1}, 0x71000, 1},
                                            ExpectedSpan{{t0, t1}, 0x72000, 2}));
  // Before the phase, t0 lay only in tile 0's first source word.
  EXPECT_THAT(*origins_of(replay->origins, t0), ElementsAre(Pair(0, 0x70000)));
  // One program per topology tile, although the phase lists three tiles.
  EXPECT_EQ(replay->application.tiles.size(), 1472u);
  EXPECT_EQ(replay->activities, phase.activities);

  // A phase without activities: no data, nothing expected.
  ::testing::internal::CaptureStderr();
  auto empty = build(phase_of({{}, {}}));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(empty) << empty.error().message();
  // Without activities there is no image, so there are no spans.
  EXPECT_TRUE(empty->expected.empty());
}

// The readback service on a hand-made package of two tiles (logical 0 and 1).
struct ReadbackFixture {
  std::shared_ptr<txu_sim::Device> sim = std::make_shared<txu_sim::Device>();
  // The driver device wraps the same simulated device, so writes made through inspect are visible
  // to the readback.
  txu_driver::Device device = *txu_driver::Device::open_with("sim:", txu_sim_io::make_device_io(sim));
  txu_exchange::Topology topology = txu_exchange::Topology::t1472();
  PhaseReplayPackage replay;

  // Two tile images whose physical tiles come from the topology. Tile 1 is expected to hold 24 of
  // tile 0's tokens, but the activities cover only the first 20 of them. Each expected word is
  // also stored into tile 1, so readback matches unless a test overwrites one.
  ReadbackFixture() {
    for (std::uint16_t logical = 0; logical < 2; ++logical) {
      txu_package::TileImage image;
      image.physical_tile = *topology.physical(logical);
      replay.application.tiles.push_back(image);
    }
    replay.phase = 7;
    replay.activities = {{activity(0, ExchangeActivityKind::Send, 0, 10, 0x70000, 20)},
                         {activity(0, ExchangeActivityKind::Receive, 2, 12, 0x70000, 20)}};
    std::vector<std::uint32_t> words(24);
    for (std::uint32_t i = 0; i < 24; ++i) words[i] = replay_token(0, 0x70000 + 4 * i);
    replay.expected = {ExpectedSpan{words, 0x70000, 1}};
    for (std::uint32_t i = 0; i < 24; ++i) {
      replay.origins.emplace_back(words[i], Place{0, 0x70000 + 4 * i});
      store(1, 0x70000 + 4 * i, words[i]);
    }
    std::ranges::sort(replay.origins);
  }
  // Sets context 0 of every tile. Its state defaults to 2; the first readback test shows that
  // state 1 makes the service wait.
  void stop_all(std::uint32_t status, std::uint32_t state = 2) {
    for (auto const& image : replay.application.tiles) {
      sim->inspect([&](txu_sim::State& s) {
        auto& c = s.contexts(image.physical_tile).contexts[0];
        c.state = state;
        c.pc = 0x4C100;
        c.status = status;
      });
    }
  }
  void store(std::uint16_t logical, std::uint32_t address, std::uint32_t value) {
    sim->inspect([&](txu_sim::State& s) { s.sram.tile(*topology.physical(logical)).write_u32(address, value); });
  }
  // The default limit of 8192 exceeds the 24 expected words, so every word is sampled.
  std::string service(bool& done, std::vector<std::uint16_t> filter = {}, std::size_t limit = 8192) {
    auto result = replay.service_readback(device, limit, filter, done);
    return result ? "ok" : result.error().message();
  }
};

TEST(PhaseReplayReadback, WaitsThenComparesOnceResumesAndIsDone) {
  ReadbackFixture f;
  bool done = false;
  f.stop_all(0, 1);
  // State 1: the service returns without comparing, and done stays false.
  EXPECT_EQ(f.service(done), "ok");
  EXPECT_FALSE(done);
  f.stop_all(0x20);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.service(done), "ok");
  // All 24 words were sampled, within the default limit.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "exchangeReplay phase=7 sampledWords=24\n");
  EXPECT_TRUE(done);
  f.sim->inspect([&](txu_sim::State& s) {
    // Resuming shows up as this word at the stopped pc address 0x4C100.
    EXPECT_EQ(s.sram.tile(f.replay.application.tiles[0].physical_tile).read_u32(0x4C100), 0x19E00000u);
  });
  f.store(1, 0x70000, 0);  // a later change is never read: the service is one-shot
  // done is already set, so the changed word is never compared.
  EXPECT_EQ(f.service(done), "ok");
}

TEST(PhaseReplayReadback, RefusesWrongStopsAndUntouchedFilterTiles) {
  ReadbackFixture f;
  bool done = false;
  f.stop_all(0x80);
  std::uint32_t const physical0 = f.replay.application.tiles[0].physical_tile;
  // The message names the physical tile, not the logical one.
  EXPECT_EQ(f.service(done),
            fmt::format("exchange replay phase 7 tile {} stopped with TEXCPT_INVALID_ADDR (status 0x80)", physical0));
  f.stop_all(0x20);
  f.store(1, 0x70000, 0);  // would mismatch if it were read
  // The filter names tile 0, which has no expected spans. That is refused before any word is read,
  // and done stays false.
  EXPECT_EQ(f.service(done, {1, 0}), "exchange replay phase 7 has no touched words on logical tile 0");
  EXPECT_FALSE(done);
}

TEST(PhaseReplayReadback, ExplainsTheFirstSixteenMismatches) {
  ReadbackFixture f;
  bool done = false;
  f.stop_all(0x20);
  // Each word holds the token of the next address, wrapping at 24, so all 24 words mismatch.
  for (std::uint32_t i = 0; i < 24; ++i) f.store(1, 0x70000 + 4 * i, replay_token(0, 0x70000 + 4 * ((i + 1) % 24)));
  std::string const error = f.service(done);
  EXPECT_THAT(error, ::testing::StartsWith("exchange replay phase 7 corrupted logical tile 1: [("));
  std::uint32_t const e0 = replay_token(0, 0x70000);
  std::uint32_t const v0 = replay_token(0, 0x70004);
  // Word 0 is covered by the receive of transfer 0, whose peer is tile 0's send.
  EXPECT_THAT(error, HasSubstr(fmt::format("[(458752, {}, {}, Some([(0, 458752)]), Some([(0, 458756)]), "
                                           "[(0, Receive, 2, 14, 12)], [(0, Receive, 2, 14, 458752, 20)], "
                                           "[(0, 0, Send, 0, 12, 458752, 20), (1, 0, Receive, 2, 14, 458752, 20)], [])",
                                           e0, v0)));
  // Words 20 and later lie outside every activity: empty lists.
  EXPECT_EQ(error.find("(458816, "), std::string::npos);  // the 17th wrong word is not listed
  // A mismatch leaves done false.
  EXPECT_FALSE(done);

  ReadbackFixture g;
  g.stop_all(0x20);
  // Word 22 lies past the activities' 20 words, and the value 5 is no token from the origins, so
  // its record shows None and empty lists.
  g.store(1, 0x70000 + 4 * 22, 5);
  EXPECT_THAT(g.service(done), HasSubstr(fmt::format("[(458840, {}, 5, Some([(0, 458840)]), None, [], [], [], [])]",
                                                     replay_token(0, 0x70000 + 4 * 22))));
}

}  // namespace
}  // namespace brakkel::exchange_stress
