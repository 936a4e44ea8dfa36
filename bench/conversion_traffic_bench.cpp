// Conversion traffic between layouts of a full 1472-tile device: the all-to-all exchange of a row
// split into a column split (every destination meets every source), a retiling between two tile
// grids, and a row split into a replicated row split of other blocks (each destination meets a few
// sources). The pair-by-pair computation is measured on a quarter of the device for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "txu_codegen/estimate/traffic/conversion_traffic.hpp"
#include "txu_codegen/estimate/traffic/internal/reference_conversion_traffic.hpp"
#include "txu_codegen/mid/layout.hpp"

namespace {

using txu_codegen::graph::TensorShape;
using txu_codegen::mid::layout::AxisTiling;
using txu_codegen::mid::layout::ElementOrder;
using txu_codegen::mid::layout::Layout;
using txu_codegen::mid::layout::MemoryClass;
using txu_codegen::mid::layout::Padding;
using txu_codegen::mid::layout::Precision;
using txu_codegen::mid::layout::TensorAxis;
using txu_codegen::mid::layout::TensorTiling;

constexpr std::uint16_t device_tiles = 1472;

// Builds one axis tiling that cuts `axis` into `partitions` parts, passing `block` into both block
// positions and zero padding; with the default block of 1 the parts are cut element by element.
AxisTiling split(TensorAxis axis, std::uint16_t partitions, std::uint32_t block = 1) {
  return AxisTiling{axis, partitions, 1, block, block, 1, Padding::Zero, std::nullopt};
}

// Every layout here uses row-major element order and the standard memory class, so two layouts of
// a conversion differ only in their tiling.
Layout tiled(std::uint16_t tiles, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{TensorTiling{tiles, replicas, std::move(axes)}, ElementOrder::row_major(), MemoryClass::Txu21Standard};
}

struct Conversion {
  TensorShape shape;
  Layout from;
  Layout to;
};

// A square tiles×tiles tensor split by rows on the source side and by columns on the destination
// side, so each destination column slice needs a piece of every source row slice: at 1472 tiles
// that is 1472 × 1472 pairs.
Conversion all_to_all(std::uint16_t tiles) {
  return {TensorShape{tiles, tiles}, tiled(tiles, 1, {split(TensorAxis::from_start(0), tiles)}),
          tiled(tiles, 1, {split(TensorAxis::from_start(1), tiles)})};
}

// Both grids cover all 1472 tiles (32 × 46 = 46 × 32 = 1472) but cut each axis differently, so
// most tiles receive from several neighbours in the other grid.
Conversion grid_retile() {
  return {TensorShape{1472, 1472},
          tiled(device_tiles, 1, {split(TensorAxis::from_start(0), 32), split(TensorAxis::from_start(1), 46)}),
          tiled(device_tiles, 1, {split(TensorAxis::from_start(0), 46), split(TensorAxis::from_start(1), 32)})};
}

// 5888 rows are 1472 × 4, so the source gives every tile one block of 4 rows; the destination
// keeps 2 replicas over 736 row partitions with blocks of 16.
Conversion replicated_rows() {
  return {TensorShape{5888, 256}, tiled(device_tiles, 1, {split(TensorAxis::from_start(0), device_tiles, 4)}),
          tiled(device_tiles, 2, {split(TensorAxis::from_start(0), device_tiles / 2, 16)})};
}

// The conversion is built once outside the loop, so only the traffic computation is timed;
// DoNotOptimize keeps its result from being dropped.
void run(benchmark::State& state, const Conversion& conversion) {
  for (auto _ : state) {
    auto traffic = txu_codegen::estimate::traffic::conversion_traffic(conversion.shape, Precision::f16(),
                                                                      conversion.from, conversion.to);
    benchmark::DoNotOptimize(traffic);
  }
}

void BM_AllToAll(benchmark::State& state) { run(state, all_to_all(device_tiles)); }
void BM_GridRetile(benchmark::State& state) { run(state, grid_retile()); }
void BM_ReplicatedRows(benchmark::State& state) { run(state, replicated_rows()); }

// The same all-to-all on 368 tiles, the size at which the pair-by-pair reference below is also
// run.
void BM_AllToAllQuarter(benchmark::State& state) { run(state, all_to_all(device_tiles / 4)); }

// The reference computation on the same quarter-device conversion, timed the same way as run.
void BM_AllToAllQuarterPairByPair(benchmark::State& state) {
  const Conversion conversion = all_to_all(device_tiles / 4);
  for (auto _ : state) {
    auto traffic = txu_codegen::estimate::traffic::internal::reference_conversion_traffic(
        conversion.shape, Precision::f16(), conversion.from, conversion.to);
    benchmark::DoNotOptimize(traffic);
  }
}

}  // namespace

BENCHMARK(BM_AllToAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridRetile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicatedRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllToAllQuarter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllToAllQuarterPairByPair)->Unit(benchmark::kMillisecond);
