// One entry of the tile graph's block-value table (one tile's shard of a tensor, or a buffer the
// lowering needs), its origin, and the storage root that block values sharing bytes have in common.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::low::graph {

// What a block value is and whose storage it uses. The kind numbers are fixed (2 is unused).
struct BlockOrigin {
  enum class Kind : std::uint32_t {
    Value = 0,              // payload: the mid-level value number; storage of its own
    ReductionPartials = 1,  // packed receive buffer of a partial-sum reduction
    Scratch = 3,            // temporary buffer with storage of its own
    SharedStorage = 4,      // payload: the block value whose storage it occupies exactly
    InPlace = 5,            // payload: the block value it is written over
    ViewAlias = 6,          // no storage: every use goes through the builder's view aliases
  };

  Kind kind = Kind::Value;
  std::uint32_t payload = 0;

  static BlockOrigin value(std::uint32_t mid_value) { return {Kind::Value, mid_value}; }
  static BlockOrigin reduction_partials() { return {Kind::ReductionPartials, 0}; }
  static BlockOrigin scratch() { return {Kind::Scratch, 0}; }
  static BlockOrigin shared_storage(BlockValueId of) { return {Kind::SharedStorage, of.index}; }
  static BlockOrigin in_place(BlockValueId over) { return {Kind::InPlace, over.index}; }
  static BlockOrigin view_alias() { return {Kind::ViewAlias, 0}; }

  // Whether the block value borrows the storage of the payload block value (kinds 4 and 5).
  bool borrows_storage() const { return kind == Kind::SharedStorage || kind == Kind::InPlace; }

  friend bool operator==(const BlockOrigin&, const BlockOrigin&) = default;
};

void debug_format(std::string& out, BlockOrigin::Kind kind);
void debug_format(std::string& out, const BlockOrigin& origin);

struct BlockValue {
  mid::layout::TensorType tensor;                 // the whole tensor's shape and format; [n] for a packed buffer
  std::vector<mid::layout::ShardExtent> extents;  // the stored box, padding included
  BlockOrigin origin;
  BlockValueId id;  // equal to its index in the block-value table
  std::uint16_t tile = 0;

  friend bool operator==(const BlockValue&, const BlockValue&) = default;
};

void debug_format(std::string& out, const BlockValue& value);

// The block value reached by following shared-storage and in-place origins from `id`. The walk
// stops after values.size() + 1 links.
BlockValueId storage_root(std::span<const BlockValue> values, BlockValueId id);

// The storage root of every block value, by index.
std::vector<BlockValueId> storage_roots(std::span<const BlockValue> values);

}  // namespace txu_codegen::low::graph
