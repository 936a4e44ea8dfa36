// Hand-made projected programs for tests and benchmarks of placement and exchange lowering: block
// values of chosen sizes and memory classes, kernel runs, local copies, exchange phases and
// repeats appended to per-tile work lists.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::place::testing {

// Accumulates a TileGraph, per-tile work lists and repeat runs. Every id it returns is an index
// into one of its vectors at the moment of creation, so ids only make sense within the same
// builder. build() copies everything, so the builder can keep growing afterwards.
class LowProgramBuilder {
 public:
  // One work list per tile, each tagged with its own tile number.
  explicit LowProgramBuilder(std::uint16_t tile_count) : tiles_(tile_count) {
    graph_.tile_count = tile_count;
    for (std::uint16_t t = 0; t < tile_count; ++t) tiles_[t].tile = t;
  }

  // A block value with stored extents `dims` of `precision` elements.
  low::graph::BlockValueId shaped(std::uint16_t tile, std::vector<std::uint32_t> dims,
                                  mid::layout::Precision precision = mid::layout::Precision::f16(),
                                  mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Txu21Standard,
                                  low::graph::BlockOrigin origin = low::graph::BlockOrigin::scratch()) {
    // Each dimension becomes an extent with axis i, start 0 and equal logical and physical ends,
    // so nothing is padded.
    std::vector<mid::layout::ShardExtent> extents;
    for (std::size_t i = 0; i < dims.size(); ++i) {
      extents.push_back(mid::layout::ShardExtent{static_cast<std::uint16_t>(i), 0, dims[i], dims[i]});
    }
    // Ids are dense, 0 to n-1 in creation order, matching each value's position in graph_.values.
    low::graph::BlockValueId const id{static_cast<std::uint32_t>(graph_.values.size())};
    graph_.values.push_back(low::graph::BlockValue{
        txu_codegen::testing::typed(
            txu_codegen::graph::TensorShape(std::move(dims)),
            txu_codegen::testing::whole(1, mid::layout::ElementOrder::row_major(), memory_class), precision),
        std::move(extents), origin, id, tile});
    return id;
  }

  // A block value of `bytes` one-byte elements.
  low::graph::BlockValueId block(std::uint16_t tile, std::uint32_t bytes,
                                 mid::layout::MemoryClass memory_class = mid::layout::MemoryClass::Txu21Standard,
                                 low::graph::BlockOrigin origin = low::graph::BlockOrigin::scratch()) {
    // Gives a rank-1 value. For example, block(0, 64) has one extent with end 64 on tile 0.
    return shaped(tile, {bytes}, mid::layout::Precision::f8f143(0), memory_class, origin);
  }

  // A std::vector reference: any later shaped() or block() call may reallocate the vector and
  // invalidate it. Arguments read from it are evaluated before such a call appends.
  low::graph::BlockValue& value(low::graph::BlockValueId id) { return graph_.values[id.index]; }

  // The view covers all of the value's extents, that is, the whole value.
  static low::graph::ShardView view(const low::graph::BlockValue& value) { return {value.id, value.extents}; }

  // A kernel run reading `operands` (one view each) and writing `output`.
  low::TileWork kernel(std::vector<low::graph::BlockValueId> operands, low::graph::BlockValueId output,
                       low::call::KernelRequirements requirements = {}) {
    std::vector<low::graph::KernelOperand> views;
    // Each operand gets one whole-value view, so every id must already exist in this builder.
    for (low::graph::BlockValueId const id : operands) views.push_back({{view(value(id))}});
    graph_.kernel_runs.push_back(
        low::graph::KernelRun::create({}, {}, std::move(views), view(value(output)), std::move(requirements)));
    return low::TileWork::kernel(static_cast<std::uint32_t>(graph_.kernel_runs.size() - 1));
  }

  low::TileWork copy(low::graph::BlockValueId source, low::graph::BlockValueId destination, std::uint32_t bytes = 4) {
    // Both offsets are 0, so the copy moves the first `bytes` bytes.
    graph_.local_copies.push_back(low::graph::LocalCopy{source, 0, destination, 0, bytes, {}});
    return low::TileWork::local_copy(
        low::graph::LocalCopyId{static_cast<std::uint32_t>(graph_.local_copies.size() - 1)});
  }

  // An exchange phase of whole-view transfers (source, destinations).
  low::TileWork exchange(
      const std::vector<std::pair<low::graph::BlockValueId, std::vector<low::graph::BlockValueId>>>& transfers) {
    low::graph::ExchangePhase phase;
    // The phase id is its index in exchange_phases.
    phase.id = low::graph::ExchangePhaseId{static_cast<std::uint32_t>(graph_.exchange_phases.size())};
    for (const auto& [source, destinations] : transfers) {
      low::graph::LogicalExchange transfer;
      transfer.source = view(value(source));
      for (low::graph::BlockValueId const d : destinations) transfer.destinations.push_back(view(value(d)));
      phase.transfers.push_back(std::move(transfer));
    }
    graph_.exchange_phases.push_back(std::move(phase));
    // phase_id() is the last index, which is the phase just pushed.
    return low::TileWork::exchange(phase_id());
  }

  // Repeat runs live in the builder, not the graph. The item refers to the run by its index in
  // repeat_runs_.
  low::TileWork repeat(low::RepeatRun run) {
    repeat_runs_.push_back(std::move(run));
    return low::TileWork::repeat(static_cast<std::uint32_t>(repeat_runs_.size() - 1));
  }

  // Appends an item to a tile's list; an exchange phase goes to every tile.
  void add(std::uint16_t tile, low::TileWork item) { tiles_[tile].work.push_back(item); }
  // Exchange phases use this so that every tile's list carries the same phase item.
  void add_everywhere(low::TileWork item) {
    for (low::TileWorkList& list : tiles_) list.work.push_back(item);
  }

  void input(std::vector<low::graph::BlockValueId> blocks) {
    // Each call adds one program input named "input" with the given blocks.
    graph_.inputs.push_back(low::graph::ProgramInput{"input", std::move(blocks), {}, 0});
  }
  void output(std::vector<low::graph::BlockValueId> blocks) {
    graph_.outputs.push_back(low::graph::ValueBlocks{std::move(blocks), {}});
  }

  low::LowProgram build() const {
    // The graph is copied into a shared const TileGraph; the tile lists and repeat runs are copied
    // too.
    return low::LowProgram{tiles_, repeat_runs_, std::make_shared<const low::graph::TileGraph>(graph_)};
  }

 private:
  low::graph::ExchangePhaseId phase_id() const {
    return low::graph::ExchangePhaseId{static_cast<std::uint32_t>(graph_.exchange_phases.size() - 1)};
  }

  low::graph::TileGraph graph_;
  std::vector<low::TileWorkList> tiles_;
  std::vector<low::RepeatRun> repeat_runs_;
};

}  // namespace txu_codegen::place::testing
