// The host reference evaluator on the siglip MLP graph at its default shapes (batch 4, 729 tokens,
// dimension 1152, hidden 4304, one block, every value stored as F16) against bare BLAS calls of the
// same GEMM shapes, the GeLU and binary16 rounding work alone, and the logical F16 output check on a
// gemm-smoke-sized output of 1472 tiles (1472 x 94208 elements, one shard per tile).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <cblas.h>

#include "brakkel/diagnostic/evaluator.hpp"
#include "brakkel/diagnostic/packing.hpp"
#include "brakkel/half.hpp"
#include "brakkel/logical_output.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "zelvor/worker_pool.hpp"

namespace {

namespace graph = txu_codegen::graph;
using brakkel::diagnostic::HostTensor;
using brakkel::diagnostic::PrecisionMap;
using brakkel::diagnostic::ValueMap;
using txu_codegen::mid::layout::Precision;

// The default SigLIP MLP shapes. Every benchmark here builds its tensors from them, so
// BM_BareSgemm's buffers and the GFLOP/s counters follow any change.
constexpr std::uint32_t kBatch = 4, kTokens = 729, kDim = 1152, kHidden = 4304;
constexpr double kGemmFlops = 2.0 * 2.0 * kBatch * kTokens * double(kDim) * kHidden;

// Graph, inputs and precisions are shared by the evaluator benchmarks and BM_BareSgemm, so all of
// them run on the same Gaussian data.
struct SiglipMlp {
  graph::ComputeGraph graph;
  ValueMap inputs;
  PrecisionMap precisions;
};

// The function-local static is built once, on first use and outside any timed loop. BM_BareSgemm
// reads the inputs as ValueId 0, 1 and 2, so left, up and down must stay the first three values
// created.
const SiglipMlp& siglip_mlp() {
  static const SiglipMlp mlp = [] {
    SiglipMlp m;
    graph::ValueId const left = *m.graph.host_input("left", {kBatch, kTokens, kDim});
    graph::ValueId const up = *m.graph.parameter("right.0", {1, kDim, kHidden});
    graph::ValueId const down = *m.graph.parameter("right.1", {1, kHidden, kDim});
    // The first GEMM takes [4,729,1152] by [1,1152,4304] to the [4,729,4304] hidden tensor, and
    // the second GEMM brings it back to [4,729,1152]. BM_BareSgemm applies the same weight to
    // every batch.
    graph::ValueId const out = *m.graph.gemm(*m.graph.gelu(*m.graph.gemm(left, up)), down);
    (void)m.graph.set_outputs({out});
    // Every value id below next_value is marked F16, intermediates included, so each computed
    // tensor gets binary16 rounding.
    for (std::uint32_t v = 0; v < m.graph.next_value(); ++v) m.precisions[graph::ValueId{v}] = Precision::f16();
    // Parameters are filled here as well as the host input, since BM_BareSgemm takes both weights
    // from this map.
    for (graph::GraphInput const& input : m.graph.inputs()) {
      m.inputs[input.value] =
          brakkel::diagnostic::gaussian_input(input, Precision::f16(), zelvor::WorkerPool::shared_default());
    }
    return m;
  }();
  return mlp;
}

void BM_EvaluateSiglipMlp(benchmark::State& state) {
  const SiglipMlp& mlp = siglip_mlp();
  for (auto _ : state) {
    // Evaluation writes results into the map it is given, so each iteration starts from a fresh
    // copy of the inputs, and the copy is kept out of the timing.
    state.PauseTiming();
    ValueMap values = mlp.inputs;
    state.ResumeTiming();
    auto done = brakkel::diagnostic::evaluate_operations(mlp.graph.operations(), mlp.graph, values, mlp.precisions,
                                                         zelvor::WorkerPool::shared_default());
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  // An iteration-invariant rate multiplies the per-evaluation GFLOP by the iteration count and
  // divides by the elapsed time.
  state.counters["GFLOP/s"] = benchmark::Counter(kGemmFlops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
// Real time is used because the evaluator spreads its work over the worker pool, and the main
// thread's CPU time would miss that work.
BENCHMARK(BM_EvaluateSiglipMlp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The evaluator on the two GEMMs alone (no GeLU, no rounding): its GEMM time beside the bare calls.
void BM_EvaluateSiglipGemmsOnly(benchmark::State& state) {
  const SiglipMlp& mlp = siglip_mlp();
  // This second graph repeats the names, shapes and creation order, so its value ids line up with
  // mlp.inputs. The GeLU is left out, and the empty precision map below skips rounding.
  graph::ComputeGraph g;
  graph::ValueId const left = *g.host_input("left", {kBatch, kTokens, kDim});
  graph::ValueId const up = *g.parameter("right.0", {1, kDim, kHidden});
  graph::ValueId const down = *g.parameter("right.1", {1, kHidden, kDim});
  (void)*g.gemm(*g.gemm(left, up), down);
  for (auto _ : state) {
    state.PauseTiming();
    ValueMap values = mlp.inputs;
    state.ResumeTiming();
    auto done =
        brakkel::diagnostic::evaluate_operations(g.operations(), g, values, {}, zelvor::WorkerPool::shared_default());
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.counters["GFLOP/s"] = benchmark::Counter(kGemmFlops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EvaluateSiglipGemmsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same eight GEMM calls (per batch: up projection, then down projection) on preallocated buffers.
void BM_BareSgemm(benchmark::State& state) {
  const SiglipMlp& mlp = siglip_mlp();
  // These are ValueId 0, 1 and 2 in siglip_mlp's creation order: left, up and down.
  std::vector<float> const& left = mlp.inputs.at(graph::ValueId{0}).values;
  std::vector<float> const& up = mlp.inputs.at(graph::ValueId{1}).values;
  std::vector<float> const& down = mlp.inputs.at(graph::ValueId{2}).values;
  // The hidden buffer holds 4 × 729 × 4304 = 12,550,464 floats, about 50 MB, and is allocated once
  // outside the loop.
  std::vector<float> hidden(std::size_t{kBatch} * kTokens * kHidden);
  std::vector<float> out(std::size_t{kBatch} * kTokens * kDim);
  for (auto _ : state) {
    for (std::uint32_t b = 0; b < kBatch; ++b) {
      // Row-major per batch: M = 729 tokens, N = hidden, K = dim. Only the left and hidden
      // pointers move with b, and each batch is offset by kTokens rows.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kTokens, kHidden, kDim, 1.0F,
                  left.data() + std::size_t{b} * kTokens * kDim, kDim, up.data(), kHidden, 0.0F,
                  hidden.data() + std::size_t{b} * kTokens * kHidden, kHidden);
    }
    // The down projections start only after every up projection is done, which matches the
    // evaluator's operation order.
    for (std::uint32_t b = 0; b < kBatch; ++b) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kTokens, kDim, kHidden, 1.0F,
                  hidden.data() + std::size_t{b} * kTokens * kHidden, kHidden, down.data(), kDim, 0.0F,
                  out.data() + std::size_t{b} * kTokens * kDim, kDim);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(kGemmFlops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BareSgemm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The work outside GEMM: the GeLU of the hidden activations with its binary16 rounding.
void BM_GeluWithRounding(benchmark::State& state) {
  graph::ComputeGraph g;
  graph::ValueId const x = *g.host_input("x", {kBatch, kTokens, kHidden});
  graph::ValueId const y = *g.gelu(x);
  // Only y has a precision entry, so the rounding measured is that of the GeLU output.
  PrecisionMap const precisions = {{y, Precision::f16()}};
  ValueMap const inputs = {
      {x, brakkel::diagnostic::gaussian_input(g.inputs()[0], Precision::f16(), zelvor::WorkerPool::shared_default())}};
  for (auto _ : state) {
    state.PauseTiming();
    ValueMap values = inputs;
    state.ResumeTiming();
    auto done = brakkel::diagnostic::evaluate_operations(g.operations(), g, values, precisions,
                                                         zelvor::WorkerPool::shared_default());
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  // Each iteration counts 4 × 729 × 4304 = 12,550,464 elements.
  state.SetItemsProcessed(state.iterations() * std::int64_t{kBatch} * kTokens * kHidden);
}
BENCHMARK(BM_GeluWithRounding)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each shard is one whole row of the output, held by one tile at one address.
struct OutputShard {
  std::uint16_t tile;
  std::uint32_t address;
  std::uint32_t row;
};
struct OutputTensor {
  txu_codegen::graph::TensorShape shape;
  Precision precision;
  std::vector<OutputShard> shards;
};

void BM_VerifyLogicalF16Output(benchmark::State& state) {
  // The tensor has 1472 × 94208 = 138,674,176 elements, or 277,348,352 bytes as binary16.
  constexpr std::uint32_t kTiles = 1472, kColumns = 94208;
  OutputTensor tensor{{1, kTiles, kColumns}, Precision::f16(), {}};
  txu_package::Binding binding;
  binding.name = "output.0";
  // Tile t holds row t at 0x80000. Its binding slice starts at t × 188,416 bytes, so tile 3 starts
  // at 565,248.
  for (std::uint32_t t = 0; t < kTiles; ++t) {
    tensor.shards.push_back({static_cast<std::uint16_t>(t), 0x80000, t});
    binding.slices.push_back(
        {.tile = t, .address = 0x80000, .offset = std::uint64_t{t} * kColumns * 2, .size = kColumns * 2});
  }
  std::vector<txu_package::Binding> const outputs = {binding};
  std::unique_ptr<float[]> const values =
      brakkel::gemm_smoke_expected(tensor.shape, zelvor::WorkerPool::shared_default());
  std::span<const float> const expected(values.get(), tensor.shape.elements());
  std::vector<std::uint8_t> host(expected.size() * 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Each half is stored low byte first, giving the little-endian packing of the host buffer.
    std::uint16_t const half = brakkel::f32_to_half(expected[i]);
    host[2 * i] = static_cast<std::uint8_t>(half);
    host[2 * i + 1] = static_cast<std::uint8_t>(half >> 8);
  }
  // The extents keep dimension 0 at its single index, dimension 1 at the shard's row and dimension
  // 2 at every column, over one byte span of a full row at 2 bytes per element.
  auto elements_of = [](const OutputTensor& t, const OutputShard& s) {
    std::vector<txu_codegen::mid::layout::ShardExtent> const extents = {
        {0, 0, 1, 1}, {1, s.row, s.row + 1, s.row + 1}, {2, 0, kColumns, kColumns}};
    std::vector<txu_codegen::storage::ByteSpan> const spans = {{0, kColumns * 2}};
    return zelvor::Result<std::vector<brakkel::diagnostic::ShardElement>>(
        brakkel::diagnostic::shard_element_list(spans, 2, t.shape, extents));
  };
  for (auto _ : state) {
    // The host bytes are the binary16 rounding of the expected values themselves, so the timed
    // check runs on matching data.
    auto checked = brakkel::verify_logical_f16_output(std::span<const txu_package::Binding>(outputs), tensor,
                                                      std::span<const std::uint8_t>(host), 0.0F, 0.0F, expected,
                                                      elements_of, zelvor::WorkerPool::shared_default());
    if (!checked) state.SkipWithError(checked.error().message().c_str());
    benchmark::DoNotOptimize(checked);
  }
  // Items per iteration equal all 138,674,176 checked elements.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
}
BENCHMARK(BM_VerifyLogicalF16Output)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
