// Host-side tensors of the diagnostics: a logical shape with one 32-bit float per element in
// row-major order (last axis fastest), and the maps that key them and their stored precisions by
// graph value.
#pragma once

#include <map>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/mid/layout/precision.hpp"

namespace brakkel::diagnostic {

struct HostTensor {
  txu_codegen::graph::TensorShape shape;
  std::vector<float> values;

  friend bool operator==(const HostTensor&, const HostTensor&) = default;
};

// Every known graph value, keyed by its id.
using ValueMap = std::map<txu_codegen::graph::ValueId, HostTensor>;

// The precision in which a compiled package stores each graph value.
using PrecisionMap = std::map<txu_codegen::graph::ValueId, txu_codegen::mid::layout::Precision>;

}  // namespace brakkel::diagnostic
