// Materialization of kernel runs at placed addresses.
#include "txu_codegen/tile/materialize_kernel_run.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "txu_codegen/low/expand/copies.hpp"
#include "txu_codegen/storage/byte_spans.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::tile {
namespace {

using low::graph::BlockValue;
using low::graph::BlockValueId;
using low::graph::ShardView;
using storage::StorageError;

using Error = KernelMaterializationError;

// `address` with `bytes` added to its address part (the fixed address or the slot displacement).
std::expected<TileAddress, Error> advance(TileAddress address, std::uint32_t bytes) {
  // Points at whichever part the address carries: the fixed address, or otherwise the slot's
  // offset. The checked addition turns a sum above 32 bits into AddressOverflow; for example, a
  // slot offset of 0x10 advanced by 0x20 becomes 0x30.
  std::uint32_t* part = nullptr;
  if (auto* fixed = address.get_if<tile_address::Fixed>()) {
    part = &fixed->address;
  } else {
    part = &address.get_if<tile_address::Slot>()->offset;
  }
  auto const sum = zelvor::checked_add(*part, bytes);
  if (!sum) return std::unexpected(Error::AddressOverflow{});
  *part = *sum;
  return address;
}

// Resolves a shard view to one address. A repeat address takes priority over the placed address,
// so body operands go through their pointer slot plus the span offset.
class ViewAddresses {
 public:
  ViewAddresses(std::span<const BlockValue> values, const low::PlacedAddresses& placement,
                const RepeatAddresses& repeat_addresses)
      : values_(values), placement_(placement), repeat_addresses_(repeat_addresses) {}

  // The address of the single byte range `view` occupies.
  std::expected<TileAddress, Error> address(const ShardView& view) const {
    BlockValueId const shard = view.shard;
    // An index past the values counts as unplaced. An entry whose id differs from its position is
    // a WrongShard storage error, so values must be indexed by id.
    if (shard.index >= values_.size()) return std::unexpected(Error::UnplacedShard{shard});
    const BlockValue& value = values_[shard.index];
    if (value.id != shard) return std::unexpected(Error::Storage{StorageError::WrongShard{}});
    // The view must cover exactly one contiguous physical span, and its address is the base
    // advanced by that span's offset. A view covering two spans fails as FragmentedView with spans
    // = 2.
    auto const spans = storage::physical_byte_spans(value.tensor.format, value.extents, view.extents);
    if (!spans) return std::unexpected(Error::Storage{spans.error()});
    if (spans->size() != 1) return std::unexpected(Error::FragmentedView{.shard = shard, .spans = spans->size()});
    TileAddress base;
    if (auto const repeat = repeat_addresses_.find(shard); repeat != repeat_addresses_.end()) {
      base = repeat->second;
    } else if (auto const placed = placement_.find(shard); placed != placement_.end()) {
      base = TileAddress::fixed(placed->second);
    } else {
      return std::unexpected(Error::UnplacedShard{shard});
    }
    return advance(std::move(base), spans->front().offset);
  }

  // Indexes without a bounds check; the callers use it only for a shard that address() has already
  // accepted.
  const BlockValue& value(BlockValueId shard) const { return values_[shard.index]; }

 private:
  std::span<const BlockValue> values_;
  const low::PlacedAddresses& placement_;
  const RepeatAddresses& repeat_addresses_;
};

// The output address moved to the first byte a FillZero {offset, bytes} clears; the range must be
// 8-byte aligned and lie inside the output view's first span.
std::expected<TileAddress, Error> fill_start(const ViewAddresses& views, const ShardView& output,
                                             const mid::operators::tile_kernel::FillZero& fill, TileAddress address) {
  // With a first span of 64 bytes, a fill with offset 16 and 32 bytes ends at 48 and moves the
  // address by 16. An offset of 12, or an end past 64, fails as InvalidView.
  auto const spans = low::expand::copies::view_byte_spans(views.value(output.shard), output);
  if (!spans) return std::unexpected(Error::Storage{spans.error()});
  auto const end = zelvor::checked_add(fill.offset, fill.bytes);
  if (fill.offset % 8 != 0 || !end || spans->empty() || *end > spans->front().length) {
    return std::unexpected(Error::Storage{StorageError::InvalidView{}});
  }
  return advance(std::move(address), fill.offset);
}

}  // namespace

std::expected<ComputeStep, KernelMaterializationError> materialize_kernel_run(
    const low::graph::KernelRun& run, std::span<const BlockValue> values, const low::PlacedAddresses& placement,
    const kernel::build::KernelBuildPlan& plan, const RepeatAddresses& repeat_addresses) {
  // The build plan gives the call symbol and scalar arguments; its ABI errors are wrapped before
  // any address is resolved.
  auto call = plan.call(run);
  if (!call) return std::unexpected(Error::Abi{std::move(call.error())});
  ViewAddresses const views(values, placement, repeat_addresses);

  // The output is resolved first, so fill_start can rely on the output shard having been checked.
  ZELVOR_TRY_ASSIGN(auto output, views.address(run.output));
  if (const auto* fill = run.spec().get_if<mid::operators::tile_kernel::FillZero>()) {
    ZELVOR_TRY_ASSIGN(output, fill_start(views, run.output, *fill, std::move(output)));
  }

  std::vector<TileAddress> inputs;
  inputs.reserve(run.operands.size());
  // Inputs follow the operand order, one address for each operand's first view.
  for (const low::graph::KernelOperand& operand : run.operands) {
    // Validation by the build plan leaves every operand with exactly one view.
    ZELVOR_TRY_ASSIGN(auto input, views.address(operand.views.front()));
    inputs.push_back(std::move(input));
  }

  // The step takes the plan's symbol and scalars together with the resolved output and input
  // addresses.
  ComputeStep step;
  step.symbol = std::move(call->symbol);
  step.output = std::move(output);
  step.inputs = std::move(inputs);
  step.arguments = std::move(call->scalars);
  return step;
}

}  // namespace txu_codegen::tile
