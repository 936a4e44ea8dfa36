// A hand-built tile graph with placed block values, for tests of bindings and tensor descriptions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/testing/layout_builders.hpp"

namespace txu_codegen::low::testing {

struct PlacedGraph {
  low::graph::TileGraph graph;
  low::PlacedAddresses addresses;

  // A mid-level value standing for graph value `source`.
  mid::MidValueId add_value(std::uint32_t source, txu_codegen::graph::TensorShape shape,
                            mid::layout::Precision precision = mid::layout::Precision::f16()) {
    mid::MidValueId const id{static_cast<std::uint32_t>(graph.mid_values.size())};
    graph.mid_values.push_back(
        mid::MidValue{txu_codegen::testing::typed(std::move(shape), txu_codegen::testing::whole(), precision), id,
                      txu_codegen::graph::ValueId{source}, id, 0});
    return id;
  }

  // A block value of `value` on `tile` with `extents`, placed at `address` unless it is 0.
  low::graph::BlockValueId add_block(mid::MidValueId value, std::uint16_t tile,
                                     std::vector<mid::layout::ShardExtent> extents, std::uint32_t address,
                                     low::graph::BlockOrigin origin = low::graph::BlockOrigin::value(0)) {
    low::graph::BlockValueId const id{static_cast<std::uint32_t>(graph.values.size())};
    graph.values.push_back(
        low::graph::BlockValue{graph.mid_values.at(value.index).tensor_type, std::move(extents), origin, id, tile});
    if (address != 0) addresses.emplace(id, address);
    auto entry = std::ranges::find(graph.value_blocks, value, &low::graph::ValueBlocks::value);
    if (entry == graph.value_blocks.end()) {
      graph.value_blocks.push_back({{id}, value});
    } else {
      entry->blocks.push_back(id);
    }
    return id;
  }

  low::LowProgram program() const {
    low::LowProgram program;
    program.graph = std::make_shared<const low::graph::TileGraph>(graph);
    return program;
  }
};

}  // namespace txu_codegen::low::testing
