// Planning a SigLIP-like MLP block (input [4, 729, 1152], weights [1, 1152, 4304] and
// [1, 4304, 1152], automatic F16 inputs, GEMM, GeLU, GEMM) at 1472 tiles with beam width 64 on 1
// and on 8 workers. Both must give identical finalists; reports wall time per worker count and the
// hit rates of the cost model's two memo tables.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "txu_codegen/estimate/cycles.hpp"
#include "txu_codegen/estimate/cycles/memoized_cost_model.hpp"
#include "txu_codegen/mid/planner/plan_finalists.hpp"

namespace {

using namespace txu_codegen;

// Counts the questions a model is asked.
template <class Inner>
struct Counting {
  // Held by reference, so a Counting must not outlive the model it wraps.
  const Inner& inner;
  // The counters are mutable to be bumped from const methods, and atomic because the planning
  // pool's workers can ask the model at the same time.
  mutable std::atomic<std::uint64_t> implementations{0};
  mutable std::atomic<std::uint64_t> conversions{0};

  // Each ask is counted and then forwarded unchanged, so wrapping a model alters only the counts,
  // never the answers or the plans.
  std::shared_ptr<const mid::MidProgram> implementation(const mid::operators::OperatorPlan& plan,
                                                        std::span<const mid::layout::TensorType> inputs,
                                                        const mid::layout::TensorType& output) const {
    ++implementations;
    return inner.implementation(plan, inputs, output);
  }
  estimate::cycles::RearrangementCost rearrangement_cost(const graph::TensorShape& shape, mid::layout::Precision p,
                                                         mid::operators::ConversionStrategy s,
                                                         const mid::layout::Layout& from,
                                                         const mid::layout::Layout& to) const {
    ++conversions;
    return inner.rearrangement_cost(shape, p, s, from, to);
  }
};

struct Mlp {
  graph::ComputeGraph graph;
  mid::PipelineConfig config{1472};
};

Mlp siglip_mlp() {
  Mlp m;
  const auto left = *m.graph.host_input("left", {4, 729, 1152});
  const auto up = *m.graph.parameter("right.0", {1, 1152, 4304});
  const auto down = *m.graph.parameter("right.1", {1, 4304, 1152});
  // Builds gemm(gelu(gemm(left, up)), down): the up-projection widens 1152 to 4304 columns and the
  // down-projection returns to 1152.
  const auto y = *m.graph.gemm(*m.graph.gelu(*m.graph.gemm(left, up)), down);
  (void)m.graph.set_outputs({y});
  // All three inputs are automatic F16, so the planner chooses every input layout itself.
  for (const auto value : {left, up, down}) {
    m.config = std::move(m.config).with_automatic_input(value, mid::layout::Precision::f16());
  }
  return m;
}

// One planning call as the planner entry makes it, with counters outside and inside the memo.
std::vector<mid::MidProgram> plan(const Mlp& m, zelvor::WorkerPool& pool, double& implementation_hits,
                                  double& conversion_hits) {
  const estimate::cycles::Txu21CostModel txu21;
  // This wrapper sits beneath the memo, so it counts only the questions the memo could not answer.
  const Counting<estimate::cycles::Txu21CostModel> misses{txu21};
  std::vector<mid::MidProgram> programs;
  pool.run([&] {
    const mid::PipelineConfig effective = mid::planner::effective_configuration(m.graph, m.config);
    // Built inside pool.run on each call, so every plan call starts with empty memo tables and the
    // hit rates belong to that call alone.
    const estimate::cycles::MemoizedCostModel<Counting<estimate::cycles::Txu21CostModel>> memo(misses, 1472);
    // This wrapper sits above the memo and counts every question the planner asks.
    const Counting<decltype(memo)> asks{memo};
    auto start = *mid::planner::first_lowering_state(m.graph, effective);
    auto branches =
        mid::planner::lower_operation_candidates(m.graph.operations(), m.graph.outputs(), start.value_map,
                                                 m.graph.shapes(), m.graph, effective, asks, start.state, {}, pool);
    // On failure programs stays empty, which the caller reports as planning failed; the hit-rate
    // outputs are left unchanged.
    if (!branches) return;
    const mid::planner::FinalistContext context{m.graph, start.input_values, effective, start.inputs};
    // Only the first branch is built, as finalist 0, so the comparison across worker counts
    // concerns that single program.
    programs.push_back(*mid::planner::build_finalist(0, std::move(branches->front()), context));
    // Hit rate is 1 − misses / asks: with 1000 asks of which 250 reach the raw model, the rate is
    // 0.75.
    implementation_hits = 1.0 - static_cast<double>(misses.implementations) / static_cast<double>(asks.implementations);
    conversion_hits = 1.0 - static_cast<double>(misses.conversions) / static_cast<double>(asks.conversions);
  });
  return programs;
}

// Static across benchmark runs, so the first run stores its finalists and later worker counts are
// compared against them.
std::optional<std::vector<mid::MidProgram>>& reference() {
  static std::optional<std::vector<mid::MidProgram>> programs;
  return programs;
}

void BM_PlanSiglipMlp(benchmark::State& state) {
  const Mlp m = siglip_mlp();
  auto pool = mid::planner::create_planning_pool(static_cast<std::size_t>(state.range(0)));
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  double implementation_hits = 0;
  double conversion_hits = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Timed separately with steady_clock so the speed-up can be computed from this run's planning
    // time alone.
    const auto begin = std::chrono::steady_clock::now();
    std::vector<mid::MidProgram> programs = plan(m, **pool, implementation_hits, conversion_hits);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (programs.empty()) {
      state.SkipWithError("planning failed");
      return;
    }
    if (!reference()) {
      reference() = std::move(programs);
    } else if (*reference() != programs) {
      state.SkipWithError("finalists differ between worker counts");
      return;
    }
  }
  // The speed-up over the single-worker run, which runs first.
  static double single_worker_seconds = 0;
  // Static, and set only by the single-worker run; if that run did not happen first, it stays 0
  // and no speed_up counter is written.
  if (state.range(0) == 1) single_worker_seconds = seconds;
  if (single_worker_seconds > 0 && seconds > 0) state.counters["speed_up"] = single_worker_seconds / seconds;
  state.counters["implementation_memo_hit_rate"] = implementation_hits;
  state.counters["conversion_memo_hit_rate"] = conversion_hits;
}
BENCHMARK(BM_PlanSiglipMlp)
    ->ArgNames({"workers"})
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
