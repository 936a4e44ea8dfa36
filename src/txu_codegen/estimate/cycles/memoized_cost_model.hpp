// A cost model that remembers the answers of the model it wraps, shared by the planning pool's
// workers: each conversion is priced once (concurrent askers wait for it), and each operator
// implementation that can be built is kept for later requests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

#include "txu_codegen/estimate/cycles/cost_model.hpp"
#include "txu_codegen/estimate/cycles/internal/memo_keys.hpp"
#include "txu_codegen/estimate/cycles/rearrangement_cost.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/mid/operator/conversion_plan.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"
#include "txu_codegen/mid/program.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/once_cell.hpp"

namespace txu_codegen::estimate::cycles {

// Scales the cycles of a conversion priced on its layouts' tiles to a planning run over
// `run_tiles` tiles: ceil(cycles x run_tiles / max(from_tiles, to_tiles)), the product saturating
// before the division. Cycles of layouts without tiles are kept as they are.
constexpr std::uint64_t scale_conversion_cycles(std::uint64_t cycles, std::uint16_t run_tiles, std::uint16_t from_tiles,
                                                std::uint16_t to_tiles) {
  const std::uint64_t layout_tiles = from_tiles > to_tiles ? from_tiles : to_tiles;
  if (layout_tiles == 0) return cycles;
  return zelvor::ceil_div(zelvor::saturating_mul(cycles, run_tiles), layout_tiles);
}

template <CostModel Model>
class MemoizedCostModel {
 public:
  // Empty memo tables over `model`, which must outlive the wrapper; `tile_count` is the planning
  // run's tile count.
  MemoizedCostModel(const Model& model, std::uint16_t tile_count) : model_(model), tile_count_(tile_count) {}
  MemoizedCostModel(const Model&& model, std::uint16_t tile_count) = delete;
  MemoizedCostModel(const MemoizedCostModel&) = delete;
  MemoizedCostModel& operator=(const MemoizedCostModel&) = delete;

  std::uint16_t tile_count() const { return tile_count_; }

  // The wrapped model's implementation, remembered once built. The model is asked outside the
  // lock, so two threads missing one key may both build it (the later entry replaces the earlier,
  // equal one); a plan that cannot be implemented is not remembered and is asked again next time.
  std::shared_ptr<const txu_codegen::mid::MidProgram> implementation(
      const txu_codegen::mid::operators::OperatorPlan& plan,
      std::span<const txu_codegen::mid::layout::TensorType> inputs,
      const txu_codegen::mid::layout::TensorType& output) const {
    const internal::ImplementationQuery query{plan, inputs, output};
    {
      std::lock_guard lock(implementations_mutex_);
      if (auto found = implementations_.find(query); found != implementations_.end()) return found->second;
    }
    internal::ImplementationKey key(query);
    std::shared_ptr<const txu_codegen::mid::MidProgram> program =
        model_.implementation(key.plan, key.inputs, key.output);
    if (!program) return nullptr;
    std::shared_ptr<const txu_codegen::mid::MidProgram> replaced;  // released after the lock
    {
      std::lock_guard lock(implementations_mutex_);
      auto [entry, inserted] = implementations_.try_emplace(std::move(key), program);
      if (!inserted) replaced = std::exchange(entry->second, program);
    }
    return program;
  }

  // The wrapped model's conversion price with its cycles scaled to the run's tile count, computed
  // once per key. The map lock covers only finding or adding the key's cell; the price is computed
  // in the cell, and other askers of the same key wait on the cell.
  RearrangementCost rearrangement_cost(const graph::TensorShape& shape, txu_codegen::mid::layout::Precision precision,
                                       txu_codegen::mid::operators::ConversionStrategy strategy,
                                       const txu_codegen::mid::layout::Layout& from,
                                       const txu_codegen::mid::layout::Layout& to) const {
    const internal::ConversionQuery query{shape, precision, strategy, from, to};
    std::shared_ptr<Cell> cell;
    {
      std::lock_guard lock(conversions_mutex_);
      auto found = conversions_.find(query);
      if (found == conversions_.end()) {
        found = conversions_.emplace(internal::ConversionKey(query), std::make_shared<Cell>()).first;
      }
      cell = found->second;
    }
    return cell->get_or_init([&] {
      RearrangementCost cost = model_.rearrangement_cost(shape, precision, strategy, from, to);
      cost.cycles = scale_conversion_cycles(cost.cycles, tile_count_, from.tiling.tile_count, to.tiling.tile_count);
      return cost;
    });
  }

 private:
  using Cell = zelvor::OnceCell<RearrangementCost>;

  const Model& model_;
  std::uint16_t tile_count_;

  mutable std::mutex conversions_mutex_;
  mutable std::unordered_map<internal::ConversionKey, std::shared_ptr<Cell>, internal::ConversionKeyHash,
                             internal::ConversionKeyEqual>
      conversions_;

  mutable std::mutex implementations_mutex_;
  mutable std::unordered_map<internal::ImplementationKey, std::shared_ptr<const txu_codegen::mid::MidProgram>,
                             internal::ImplementationKeyHash, internal::ImplementationKeyEqual>
      implementations_;
};

}  // namespace txu_codegen::estimate::cycles
