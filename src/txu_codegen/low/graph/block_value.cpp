// Debug forms of block values and the storage-root walk.
#include "txu_codegen/low/graph/block_value.hpp"

#include <cassert>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::graph {

// Writes only the kind's name; every enumerator has its own case that returns.
void debug_format(std::string& out, BlockOrigin::Kind kind) {
  switch (kind) {
    case BlockOrigin::Kind::Value:
      out += "Value";
      return;
    case BlockOrigin::Kind::ReductionPartials:
      out += "ReductionPartials";
      return;
    case BlockOrigin::Kind::Scratch:
      out += "Scratch";
      return;
    case BlockOrigin::Kind::SharedStorage:
      out += "SharedStorage";
      return;
    case BlockOrigin::Kind::InPlace:
      out += "InPlace";
      return;
    case BlockOrigin::Kind::ViewAlias:
      out += "ViewAlias";
      return;
  }
}

// Value prints its mid-level value number, e.g. Value(5). The two borrowing kinds print their
// payload as a block value id, e.g. InPlace(BlockValueId(1)). The other kinds print only their
// name, since their factories always set the payload to 0.
void debug_format(std::string& out, const BlockOrigin& origin) {
  switch (origin.kind) {
    case BlockOrigin::Kind::Value:
      zelvor::debug_tuple(out, "Value", origin.payload);
      return;
    case BlockOrigin::Kind::SharedStorage:
    case BlockOrigin::Kind::InPlace:
      debug_format(out, origin.kind);
      out += '(';
      debug_format(out, BlockValueId{origin.payload});
      out += ')';
      return;
    default:
      debug_format(out, origin.kind);
      return;
  }
}

void debug_format(std::string& out, const BlockValue& value) {
  zelvor::DebugStruct(out, "BlockValue")
      .field("tensor", value.tensor)
      .field("extents", value.extents)
      .field("origin", value.origin)
      .field("id", value.id)
      .field("tile", value.tile)
      .finish();
}

// Follows payload links one block value at a time until it reaches a value that does not borrow.
// With 1 shared_storage(0) and 2 in_place(1), id 2 goes 2, 1, 0 and returns 0.
BlockValueId storage_root(std::span<const BlockValue> values, BlockValueId id) {
  BlockValueId current = id;
  // At most values.size() + 1 steps, so a chain that loops back ends rather than running on, and
  // the value reached at that point is returned.
  for (std::size_t links = 0; links <= values.size(); ++links) {
    // Every link must be an index inside the table.
    assert(current.index < values.size());
    const BlockOrigin& origin = values[current.index].origin;
    if (!origin.borrows_storage()) return current;
    current = BlockValueId{origin.payload};
  }
  return current;
}

std::vector<BlockValueId> storage_roots(std::span<const BlockValue> values) {
  std::vector<BlockValueId> roots(values.size());
  // Origins point at earlier block values, so one pass in index order resolves every chain; a
  // payload at or after its own index falls back to the bounded walk.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const BlockOrigin& origin = values[i].origin;
    if (!origin.borrows_storage()) {
      // A value that does not borrow is its own root.
      roots[i] = BlockValueId{static_cast<std::uint32_t>(i)};
    } else if (origin.payload < i) {
      // The earlier entry is already resolved, so this costs one lookup: with 1 shared_storage(0)
      // and 2 in_place(1), roots[2] = roots[1] = 0.
      roots[i] = roots[origin.payload];
    } else {
      // A forward or self link gets no help from earlier entries, so it walks its chain itself.
      roots[i] = storage_root(values, BlockValueId{static_cast<std::uint32_t>(i)});
    }
  }
  return roots;
}

}  // namespace txu_codegen::low::graph
