// Parameter tile assignment: each parameter storage gets the tile offset that keeps the largest
// per-tile parameter load lowest, the lowest offset on ties.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "txu_codegen/mid/program.hpp"
#include "txu_codegen/mid/resolved.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::mid {

namespace {

// The offset whose placement of the shard bytes (shard k on tile offset + k) raises the largest
// load least.
std::uint16_t choose_offset(const std::vector<std::uint64_t>& loads, const std::vector<std::uint64_t>& shard_bytes) {
  // With a single tile every offset lands on the same tile, and with no shards nothing is placed,
  // so both cases return offset 0 without scoring.
  const std::size_t tiles = loads.size();
  if (tiles <= 1 || shard_bytes.empty()) return 0;
  // Each score starts from the current largest load because tiles the shards miss keep their load.
  // The score of an offset is therefore the overall maximum after placing the shards there.
  const std::uint64_t largest = *std::ranges::max_element(loads);
  std::uint16_t best = 0;
  std::uint64_t best_peak = zelvor::u64_max;
  for (std::size_t offset = 0; offset < tiles; ++offset) {
    std::uint64_t peak = largest;
    for (std::size_t k = 0; k < shard_bytes.size(); ++k) {
      // Saturating addition makes an overflowing tile score as the maximum instead of wrapping to
      // a small value that would look attractive.
      peak = std::max(peak, zelvor::saturating_add(loads[(offset + k) % tiles], shard_bytes[k]));
    }
    // Offset 0 always seeds the best, and the strict `<` keeps the lowest offset among ties.
    // Example: loads {200,200,0,0} and shards {100,100} score 300, 300, 200 and 300 for offsets 0
    // to 3, so offset 2 is chosen.
    if (offset == 0 || peak < best_peak) {
      best_peak = peak;
      best = static_cast<std::uint16_t>(offset);
    }
  }
  return best;
}

}  // namespace

// Every value is checked against the program tile count, even values that are not parameters.
// Parameter values then get offsets greedily, in `values` order, against loads built up by the
// values before them.
std::expected<void, LoweringError> MidProgram::assign_parameter_tiles() {
  std::set<graph::ValueId> parameter_sources;
  for (const MidInput& input : inputs) {
    // Collects the graph sources of parameter inputs, so any value with the same source counts as
    // parameter data.
    if (input.parameter) parameter_sources.insert(values.at(input.value.index).source);
  }
  std::set<MidValueId> parameter_storages;
  for (const MidValue& value : values) {
    // Works by storage root, so a converted copy sharing a parameter's root is placed together
    // with it.
    if (parameter_sources.contains(value.source)) parameter_storages.insert(value.storage_root);
  }
  std::vector<std::uint64_t> loads(tile_count, 0);
  std::map<MidValueId, std::uint16_t> owners;

  for (MidValue& value : values) {
    const layout::Layout& layout = value.tensor_type.format.layout;
    const std::uint16_t declared = layout.tiling.tile_count;
    // These checks run before the parameter filter, so a bad non-parameter value also fails the
    // pass.
    if (declared == 0) return std::unexpected(LoweringError::Layout{layout::LayoutError::EmptyTileGroup{}});
    if (declared > tile_count) {
      return std::unexpected(
          LoweringError::Layout{layout::LayoutError::TileCapacity{.declared = declared, .available = tile_count}});
    }
    if (!parameter_storages.contains(value.storage_root)) continue;

    auto shards = layout.shard_extents(value.tensor_type.shape);
    if (!shards) return std::unexpected(LoweringError::Layout{shards.error()});
    std::vector<std::uint64_t> bytes;
    bytes.reserve(shards->size());
    for (const layout::TileShard& shard : *shards) {
      std::uint64_t product = value.tensor_type.format.precision.element_size();
      bool overflow = false;
      for (const layout::ShardExtent& extent : shard.extents) {
        overflow = overflow || __builtin_mul_overflow(product, std::uint64_t{extent.stored()}, &product);
      }
      // Shard bytes are the element size times every stored extent, checked at each step. A shard
      // of exactly 2^32 bytes is also rejected; for example, a whole 65536×65536 shard of one-byte
      // elements gives 2^32.
      if (overflow || product >= (std::uint64_t{1} << 32)) {
        return std::unexpected(LoweringError::Storage{storage::StorageError::Overflow{}});
      }
      bytes.push_back(product);
    }

    const auto owner = owners.find(value.storage_root);
    // The first value of a storage root picks the offset from the loads at that moment. Later
    // values of the same root reuse it without rescoring.
    const std::uint16_t offset = owner != owners.end()
                                     ? owner->second
                                     : owners.emplace(value.storage_root, choose_offset(loads, bytes)).first->second;
    value.tile_offset = offset;
    for (std::size_t k = 0; k < shards->size(); ++k) {
      // Each shard is charged to its own tile index shifted by the offset, modulo the tile count.
      // This lets later roots see this placement in `loads`.
      std::uint64_t& load = loads[(std::size_t{offset} + (*shards)[k].tile) % tile_count];
      if (__builtin_add_overflow(load, bytes[k], &load)) {
        return std::unexpected(LoweringError::Storage{storage::StorageError::Overflow{}});
      }
    }
  }
  return {};
}

}  // namespace txu_codegen::mid
