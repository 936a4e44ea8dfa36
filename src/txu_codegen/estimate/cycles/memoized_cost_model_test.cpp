/*
 * Tests a wrapper that stores a cost model's answers and scales conversion cycles to a run tile
 * count given at construction. `CountingModel` counts each call and runs a test hook inside it.
 * Some tests use such a hook with `Signal` to hold one thread inside the model while another
 * thread asks. The tests check several things: eight threads asking one conversion at once cause
 * one model call; pricing one key never blocks pricing another; every argument is part of the key;
 * programs are stored but null failures are asked again; and the later of two overlapping builds
 * of one key is the one kept.
 */
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/estimate/cycles/rearrangement_cost.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::cycles {
namespace {

using graph::TensorShape;
using txu_codegen::mid::MidProgram;
using txu_codegen::mid::layout::AxisTiling;
using txu_codegen::mid::layout::ElementOrder;
using txu_codegen::mid::layout::Layout;
using txu_codegen::mid::layout::MemoryClass;
using txu_codegen::mid::layout::Padding;
using txu_codegen::mid::layout::Precision;
using txu_codegen::mid::layout::TensorAxis;
using txu_codegen::mid::layout::TensorFormat;
using txu_codegen::mid::layout::TensorType;
using txu_codegen::mid::operators::ConversionStrategy;
using txu_codegen::mid::operators::OperatorDispatch;
using txu_codegen::mid::operators::OperatorPlan;

using namespace std::chrono_literals;

// Builds a row-major layout of `tiles` tiles with one axis tiling on axis 0; `tiling.tile_count`
// equals `tiles`, so the tests vary keys and scaling through this count and the memory class.
Layout rows(std::uint16_t tiles, MemoryClass memory_class = MemoryClass::Txu21Standard) {
  return Layout{txu_codegen::mid::layout::TensorTiling{
                    tiles, 1, {AxisTiling{TensorAxis::from_start(0), tiles, 1, 1, 1, 1, Padding::Reject, {}}}},
                ElementOrder::row_major(), memory_class};
}

// The layout's tile count reaches `program->tile_count` in `CountingModel::implementation`, so
// programs built for different output types differ in content.
TensorType tensor(std::uint16_t tiles) { return TensorType{{128, 64}, TensorFormat{Precision::f16(), rows(tiles)}}; }

// Every plan uses `BlockedGemm` dispatch, because `CountingModel` reads `inner_block` through
// `get_if` without checking for null. The inner block is what tells plans apart, and 0 makes the
// build fail.
OperatorPlan plan(std::uint32_t inner_block) {
  return OperatorPlan{txu_codegen::mid::operators::MidOperator::Gelu{},
                      OperatorDispatch::BlockedGemm{inner_block, 16, txu_codegen::mid::GemmOrientation::Normal, {}},
                      {},
                      std::nullopt};
}

// Counts the questions it is asked. `on_conversion` and `on_implementation` run inside the
// answers; plans with inner block 0 cannot be implemented.
struct CountingModel {
  // The figure every conversion answer starts from; the scaling test overwrites it per case.
  RearrangementCost cost{1001, 50, 76};
  std::function<void(const Layout& from)> on_conversion;
  std::function<void(const OperatorPlan&)> on_implementation;
  // The counters are atomic and mutable because the const answer methods increment them from
  // several threads at once.
  mutable std::atomic<int> conversions{0};
  mutable std::atomic<int> implementations{0};

  RearrangementCost rearrangement_cost(const TensorShape&, Precision, ConversionStrategy, const Layout& from,
                                       const Layout&) const {
    // The count is taken before the hook runs, so a call that is still blocked inside the hook is
    // already counted.
    ++conversions;
    if (on_conversion) on_conversion(from);
    return cost;
  }

  std::shared_ptr<const MidProgram> implementation(const OperatorPlan& plan, std::span<const TensorType>,
                                                   const TensorType& output) const {
    ++implementations;
    if (on_implementation) on_implementation(plan);
    // A null result stands for a plan that cannot be implemented; the wrapper is expected not to
    // store it.
    if (plan.dispatch.get_if<OperatorDispatch::BlockedGemm>()->inner_block == 0) return nullptr;
    auto program = std::make_shared<MidProgram>();
    program->tile_count = output.format.layout.tiling.tile_count;
    program->estimated_cycles = 500;
    return program;
  }
};

// These checks confirm at compile time that the mock, the wrapper around it and the wrapper around
// the real model all satisfy `CostModel`.
static_assert(CostModel<CountingModel>);
static_assert(CostModel<MemoizedCostModel<CountingModel>>);
static_assert(CostModel<MemoizedCostModel<Txu21CostModel>>);

// A one-shot signal that a waiter can give up on.
class Signal {
 public:
  // `raised_` is set under the mutex before notifying, so a waiter that arrives after the raise
  // still sees it through the predicate. It is never reset.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    // This gives up after 10 s and returns false, so a wrapper that deadlocks fails the test
    // instead of hanging it.
    return changed_.wait_for(lock, 10s, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(MemoizedCostModel, EightThreadsAskingOneConversionCallTheModelOnce) {
  CountingModel model;
  model.on_conversion = [](const Layout&) { std::this_thread::sleep_for(20ms); };  // let the others arrive
  const MemoizedCostModel memo(model, 64);
  // The latch releases all eight threads together, and the 20 ms sleep keeps the first model call
  // running while the other seven find the key already being priced.
  std::latch start(8);
  std::vector<RearrangementCost> answers(8);
  {
    // Each `jthread` joins when this block ends, so every entry of `answers` is written before the
    // checks run.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] =
            memo.rearrangement_cost({128, 64}, Precision::f16(), ConversionStrategy::DirectRetile, rows(64), rows(32));
      });
    }
  }
  EXPECT_EQ(model.conversions, 1);
  for (const RearrangementCost& answer : answers) EXPECT_EQ(answer, (RearrangementCost{1001, 50, 76}));
  // Later askers read the stored value.
  EXPECT_EQ(memo.rearrangement_cost({128, 64}, Precision::f16(), ConversionStrategy::DirectRetile, rows(64), rows(32)),
            (RearrangementCost{1001, 50, 76}));
  EXPECT_EQ(model.conversions, 1);
}

TEST(MemoizedCostModel, OtherConversionsArePricedWhileOneIsBeingPriced) {
  // The conversion from 64 tiles waits inside the model until the one from 32 tiles has been
  // priced on another thread, which can only happen if no lock is held while pricing.
  Signal slow_started;
  Signal fast_done;
  // This records whether the slow call saw the fast one finish before the 10 s timeout; false
  // means the fast call was blocked behind the slow one.
  std::atomic<bool> fast_seen{false};
  CountingModel model;
  model.on_conversion = [&](const Layout& from) {
    if (from.tiling.tile_count == 64) {
      slow_started.raise();
      fast_seen = fast_done.wait();
    }
  };
  const MemoizedCostModel memo(model, 64);
  std::jthread slow([&] {
    memo.rearrangement_cost({128, 64}, Precision::f16(), ConversionStrategy::DirectRetile, rows(64), rows(16));
  });
  // Waits until the slow thread is inside the model before asking for the 32-tile conversion.
  ASSERT_TRUE(slow_started.wait());
  // A different source layout makes a different key, so this call must reach the model while the
  // 64-tile call is still inside it.
  memo.rearrangement_cost({128, 64}, Precision::f16(), ConversionStrategy::DirectRetile, rows(32), rows(16));
  fast_done.raise();
  slow.join();
  EXPECT_TRUE(fast_seen);
}

TEST(MemoizedCostModel, ConversionCyclesScaleToTheRunsTileCount) {
  struct Case {
    std::uint16_t from_tiles, to_tiles, run_tiles;
    std::uint64_t model_cycles, expected_cycles;
  };
  const std::uint64_t unsupported = RearrangementCost::unsupported_figure;
  // The expected figure is ceil(model cycles × run tiles / larger of the two tile counts). For
  // 1001 × 1472 / 128 = 11,511.5 the result rounds up to 11,512. For the unsupported figure, the
  // product saturates at u64_max before the division by 64.
  for (const Case& c : {
           Case{64, 128, 1472, 1001, 11512},                                        // x 11.5, rounded up on the product
           Case{64, 64, 1472, 1000, 23000},                                         // x 23
           Case{1472, 1472, 1472, 1001, 1001},                                      // full-width layouts: unchanged
           Case{128, 64, 1472, 1001, 11512},                                        // the larger of the two counts
           Case{64, 64, 1472, unsupported, zelvor::ceil_div(zelvor::u64_max, 64)},  // saturates first
           Case{0, 0, 1472, 1001, 1001},                                            // no tiles: kept
       }) {
    CountingModel model;
    model.cost = RearrangementCost{c.model_cycles, 50, 76};
    // The second constructor argument is the run tile count that the cycles are scaled to.
    const MemoizedCostModel memo(model, c.run_tiles);
    // Only `cycles` is scaled; the exchange cycles (50) and row bytes (76) pass through unchanged.
    EXPECT_EQ(memo.rearrangement_cost({128, 64}, Precision::f16(), ConversionStrategy::DirectRetile, rows(c.from_tiles),
                                      rows(c.to_tiles)),
              (RearrangementCost{c.expected_cycles, 50, 76}))
        << c.from_tiles << " -> " << c.to_tiles << " of " << c.model_cycles;
  }
}

TEST(MemoizedCostModel, ConversionKeysCompareEveryPart) {
  CountingModel model;
  const MemoizedCostModel memo(model, 64);
  const auto ask = [&](TensorShape shape, Precision precision, ConversionStrategy strategy, const Layout& from,
                       const Layout& to) { memo.rearrangement_cost(shape, precision, strategy, from, to); };
  const auto retile = ConversionStrategy::DirectRetile;
  // Each later ask changes exactly one part of this first key, so each one must add one model
  // call.
  ask({128, 64}, Precision::f8f143(-1), retile, rows(64), rows(32));
  ask({128, 64}, Precision::f8f143(-1), retile, rows(64), rows(32));
  EXPECT_EQ(model.conversions, 1);
  ask({128, 64}, Precision::f8f143(-2), retile, rows(64), rows(32));  // another scale exponent
  EXPECT_EQ(model.conversions, 2);
  ask({128, 64}, Precision::f8f143(-1), ConversionStrategy::StageLogicalThenTransform, rows(64), rows(32));
  EXPECT_EQ(model.conversions, 3);
  ask({128, 64}, Precision::f8f143(-1), retile, rows(64), rows(32, MemoryClass::Txu21Interleaved));
  EXPECT_EQ(model.conversions, 4);
  ask({128, 32}, Precision::f8f143(-1), retile, rows(64), rows(32));
  EXPECT_EQ(model.conversions, 5);
  ask({128, 64}, Precision::f8f143(-1), retile, rows(32), rows(64));  // direction matters
  EXPECT_EQ(model.conversions, 6);
}

TEST(MemoizedCostModel, ImplementationsAreKeptButFailuresAskedAgain) {
  CountingModel model;
  const MemoizedCostModel memo(model, 64);
  const std::vector inputs{tensor(64), tensor(64)};

  const auto first = memo.implementation(plan(16), inputs, tensor(64));
  ASSERT_NE(first, nullptr);
  // Pointer equality shows that the stored `shared_ptr` is handed back instead of a new build.
  EXPECT_EQ(memo.implementation(plan(16), inputs, tensor(64)), first);  // the same shared program
  EXPECT_EQ(model.implementations, 1);

  EXPECT_NE(memo.implementation(plan(16), inputs, tensor(32)), first);  // another output type
  EXPECT_NE(memo.implementation(plan(16), std::vector{tensor(64)}, tensor(64)), first);
  EXPECT_NE(memo.implementation(plan(32), inputs, tensor(64)), first);
  // The count is four: the first build plus one for each of the three keys that differ in output
  // type, input count or plan.
  EXPECT_EQ(model.implementations, 4);

  // Inner block 0 makes the mock return null. Both asks reach the model, which shows that failures
  // are not stored.
  EXPECT_EQ(memo.implementation(plan(0), inputs, tensor(64)), nullptr);
  EXPECT_EQ(memo.implementation(plan(0), inputs, tensor(64)), nullptr);
  EXPECT_EQ(model.implementations, 6);
}

TEST(MemoizedCostModel, ConcurrentImplementationRequestsAllGetTheProgram) {
  CountingModel model;
  const MemoizedCostModel memo(model, 64);
  const std::vector inputs{tensor(64)};
  std::latch start(8);
  std::vector<std::shared_ptr<const MidProgram>> answers(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = memo.implementation(plan(16), inputs, tensor(64));
      });
    }
  }
  for (const auto& answer : answers) {
    ASSERT_NE(answer, nullptr);
    // Builds of one key may overlap here, so the tests compare program contents, not pointers.
    EXPECT_EQ(*answer, *answers.front());
  }
  // Between one and eight builds are allowed, because concurrent implementation requests may each
  // call the model.
  const int built = model.implementations;
  EXPECT_GE(built, 1);
  EXPECT_LE(built, 8);
  EXPECT_NE(memo.implementation(plan(16), inputs, tensor(64)), nullptr);
  // Once a program is stored, a further ask is served without another model call.
  EXPECT_EQ(model.implementations, built);
}

TEST(MemoizedCostModel, TheLaterOfTwoBuildsOfOneKeyIsKept) {
  // The first asker builds slowly; a second asker builds and stores meanwhile; the first one's
  // program then replaces the stored one.
  Signal first_started;
  Signal second_done;
  std::atomic<int> asked{0};
  CountingModel model;
  model.on_implementation = [&](const OperatorPlan&) {
    // Only the first call blocks, and the post-increment on the counter decides which call that
    // is.
    if (asked++ == 0) {
      first_started.raise();
      second_done.wait();
    }
  };
  const MemoizedCostModel memo(model, 64);
  const std::vector inputs{tensor(64)};
  std::shared_ptr<const MidProgram> first;
  std::jthread slow([&] { first = memo.implementation(plan(16), inputs, tensor(64)); });
  ASSERT_TRUE(first_started.wait());
  const auto second = memo.implementation(plan(16), inputs, tensor(64));
  // While the first build is still blocked, the second build's program is the stored one.
  EXPECT_EQ(memo.implementation(plan(16), inputs, tensor(64)), second);
  second_done.raise();
  slow.join();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  // The slow first build stored its result last, so it replaced the second build's program, and
  // two model calls were made in total.
  EXPECT_EQ(memo.implementation(plan(16), inputs, tensor(64)), first);
  EXPECT_EQ(model.implementations, 2);
}

TEST(MemoizedCostModel, ImplementationsAreBuiltWithoutTheLock) {
  Signal slow_started;
  Signal fast_done;
  std::atomic<bool> fast_seen{false};
  CountingModel model;
  model.on_implementation = [&](const OperatorPlan& asked) {
    // Only the plan with inner block 64 blocks, so the plan with inner block 16 is a separate key
    // that must be built meanwhile.
    if (asked == plan(64)) {
      slow_started.raise();
      fast_seen = fast_done.wait();
    }
  };
  const MemoizedCostModel memo(model, 64);
  const std::vector inputs{tensor(64)};
  std::jthread slow([&] { memo.implementation(plan(64), inputs, tensor(64)); });
  ASSERT_TRUE(slow_started.wait());
  memo.implementation(plan(16), inputs, tensor(64));
  fast_done.raise();
  slow.join();
  EXPECT_TRUE(fast_seen);
}

TEST(MemoizedCostModel, WrapsTheTxu21Model) {
  const Txu21CostModel model;
  // With a run of 4 tiles and layouts of 2 tiles, the scale factor is 4 / 2 = 2.
  const MemoizedCostModel memo(model, 4);
  // A 4 x 4 F16 tensor from row halves to column halves on 2 tiles: 893 cycles, twice as many on 4.
  const Layout row_halves = rows(2);
  Layout column_halves = rows(2);
  // Pointing the single axis tiling at axis 1 turns row halves into column halves.
  column_halves.tiling.axes.front().axis = TensorAxis::from_start(1);
  const RearrangementCost priced =
      model.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::DirectRetile, row_halves, column_halves);
  // The unwrapped model's figure, against which the doubled `cycles` below is checked.
  EXPECT_EQ(priced, (RearrangementCost{893, 604, 76}));
  EXPECT_EQ(
      memo.rearrangement_cost({4, 4}, Precision::f16(), ConversionStrategy::DirectRetile, row_halves, column_halves),
      (RearrangementCost{2 * 893, 604, 76}));

  const TensorType type{{4, 64}, TensorFormat{Precision::f16(), rows(4)}};
  OperatorPlan gelu{txu_codegen::mid::operators::MidOperator::Gelu{},
                    OperatorDispatch::Pointwise{txu_codegen::mid::operators::TileKernelSpec::Gelu{},
                                                txu_codegen::mid::operators::PointwiseInputMapping::TileLocal},
                    {},
                    std::nullopt};
  // The requirements are set to the tensor's own format for both input and output.
  gelu.requirements.inputs = {txu_codegen::mid::operators::OperandRequirement{type.format}};
  gelu.requirements.output = txu_codegen::mid::operators::OperandRequirement{type.format};
  const std::vector inputs{type};
  const auto program = memo.implementation(gelu, inputs, type);
  ASSERT_NE(program, nullptr);
  // The stored program has the same contents as a fresh build from the real model.
  EXPECT_EQ(*program, *model.implementation(gelu, inputs, type));
  EXPECT_EQ(memo.implementation(gelu, inputs, type), program);
}

}  // namespace
}  // namespace txu_codegen::estimate::cycles
