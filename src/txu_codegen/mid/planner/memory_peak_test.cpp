/*
 * Tests `beam_memory_peak_with` through a fake estimator that counts its calls and records the
 * live values and multiplicity it is handed. The fixture builds a three-value graph and a branch
 * whose mid value at position i comes from the i-th graph value, so expectations can be written as
 * mid ids. The cases check which values stay live after an operation, that a region without
 * estimate is still cached, and that eight racing threads plus a later call run the estimator
 * once.
 */
#include "txu_codegen/mid/planner/memory_peak.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "txu_codegen/testing/debug_print.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::mid::planner {
namespace {

using estimate::memory::MemoryPeaks;
using estimate::memory::RegionEstimate;

// A graph a -> g1 = gelu(a) -> g2 = gelu(g1) with both results lowered in the branch.
struct Fixture {
  Fixture() {
    a = *graph.host_input("a", {4, 4});
    g1 = *graph.gelu(a);
    g2 = *graph.gelu(g1);
    for (std::uint32_t i = 0; i < 3; ++i) {
      // Sources 0, 1, 2 are given by number; the multiplicity check below expects source 0 to be
      // `a`.
      branch.state.push(testing::typed({4, 4}, testing::whole()), graph::ValueId{i}, std::nullopt);
    }
    branch.value_map = {{a, MidValueId{0}}, {g1, MidValueId{1}}, {g2, MidValueId{2}}};
  }

  // Records the live values it is given and answers with fixed peaks (or nothing).
  internal::RegionEstimator estimator(bool present = true) {
    // Captures `this`, so the fixture must outlive the returned estimator.
    return [this, present](std::span<const MidValueId>, std::span<const MidOperation>, std::span<const MidValueId> live,
                           std::span<const MidValue>,
                           const estimate::analysis::ValueMultiplicity& multiplicity) -> std::optional<RegionEstimate> {
      // `calls` is atomic because the concurrency test may call from several threads.
      ++calls;
      seen_live.assign(live.begin(), live.end());
      seen_multiplicity = multiplicity;
      if (!present) return std::nullopt;
      auto program = std::make_shared<MidProgram>();
      program->estimated_cycles = 77;
      return RegionEstimate{program, MemoryPeaks{1, 2, 3, 4, 5, 6}};
    };
  }

  graph::ComputeGraph graph;
  graph::ValueId a, g1, g2;
  BeamBranch branch;
  std::atomic<int> calls{0};
  std::vector<MidValueId> seen_live;
  estimate::analysis::ValueMultiplicity seen_multiplicity;
};

TEST(BeamMemoryPeak, LiveValuesAfterTheOperation) {
  Fixture f;
  // After operation 0, `g1` is read by operation 1 and `g2` is an output, so mid values 1 and 2
  // are live while `a` is not.
  const std::vector<graph::ValueId> outputs{f.g2, graph::ValueId{40}};  // 40 is not lowered: skipped
  const MemoryPeaks peaks = internal::beam_memory_peak_with(f.branch, {}, f.graph.operations(), 0, outputs, f.graph,
                                                            {{f.a, 3}}, f.estimator());
  EXPECT_EQ(peaks, (MemoryPeaks{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(f.seen_live, (std::vector<MidValueId>{MidValueId{1}, MidValueId{2}}));
  EXPECT_EQ(f.seen_multiplicity, (estimate::analysis::ValueMultiplicity{{MidValueId{0}, 3}}));
  ASSERT_NE(f.branch.present_estimate(), nullptr);
  EXPECT_EQ(f.branch.present_estimate()->cycles.total, 77u);

  // At the last operation only the outputs stay live.
  Fixture last;
  // Index 1 is the last operation, so nothing later reads a value.
  internal::beam_memory_peak_with(last.branch, {}, last.graph.operations(), 1, std::vector{last.g2}, last.graph, {},
                                  last.estimator());
  EXPECT_EQ(last.seen_live, std::vector<MidValueId>{MidValueId{2}});
}

TEST(BeamMemoryPeak, MissingEstimate) {
  Fixture f;
  const MemoryPeaks peaks =
      internal::beam_memory_peak_with(f.branch, {}, f.graph.operations(), 1, {}, f.graph, {}, f.estimator(false));
  EXPECT_EQ(peaks, MemoryPeaks::missing());
  // A stored but empty estimate: `get` is non-null while `present_estimate` is null.
  EXPECT_NE(f.branch.estimate.get(), nullptr);
  EXPECT_EQ(f.branch.present_estimate(), nullptr);
}

TEST(BeamMemoryPeak, ComputedOnceUnderConcurrentAsks) {
  Fixture f;
  const auto estimator = f.estimator();
  // The barrier releases all eight threads together so they race for the first computation.
  std::barrier start(8);
  std::vector<std::thread> threads;
  std::vector<MemoryPeaks> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[t] = internal::beam_memory_peak_with(f.branch, {}, f.graph.operations(), 1, {}, f.graph, {}, estimator);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(f.calls, 1);
  for (const MemoryPeaks& peaks : results) EXPECT_EQ(peaks, (MemoryPeaks{1, 2, 3, 4, 5, 6}));
  // A different index still reuses the stored estimate, so the estimator is not called again.
  internal::beam_memory_peak_with(f.branch, {}, f.graph.operations(), 0, {}, f.graph, {}, estimator);
  EXPECT_EQ(f.calls, 1);
}

}  // namespace
}  // namespace txu_codegen::mid::planner
