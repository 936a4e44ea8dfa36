// Tensor descriptions: where one mid-level value of a built package lies in tile memory, shard by
// shard, with everything needed to map its logical elements to device bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/low/graph/block_value.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/low/placed_addresses.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::package {

struct DiagnosticShard {
  mid::layout::TensorType storage;  // the block value's type: its own shape and format
  std::vector<mid::layout::ShardExtent> extents;
  low::graph::BlockOrigin origin;
  low::graph::BlockValueId block;
  std::uint16_t logical_tile = 0;
  std::uint32_t address = 0;  // of the shard's first byte
  std::uint16_t tile = 0;     // physical
  friend bool operator==(const DiagnosticShard&, const DiagnosticShard&) = default;
};

struct DiagnosticTensor {
  std::optional<std::string> binding;  // the host binding that carries the tensor, if any
  graph::ValueId value;
  graph::TensorShape shape;
  mid::layout::Precision precision;
  std::vector<DiagnosticShard> shards;  // empty when the value has no storage of its own
  friend bool operator==(const DiagnosticTensor&, const DiagnosticTensor&) = default;
};

// Describes mid-level value `value` of the program's tile graph; alias shards and block ids beyond
// the tile graph are left out.
std::expected<DiagnosticTensor, PackageBuildError> diagnostic_tensor(const low::LowProgram& program,
                                                                     const low::PlacedAddresses& addresses,
                                                                     const txu_exchange::Topology& topology,
                                                                     mid::MidValueId value,
                                                                     std::optional<std::string> binding);

}  // namespace txu_codegen::package
