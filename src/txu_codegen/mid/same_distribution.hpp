// Whether two tensors are distributed identically: every tile holds exactly the same elements of
// both.
#pragma once

#include "txu_codegen/mid/layout/tensor_format.hpp"

namespace txu_codegen::mid {

// Equal shapes and tile counts, both layouts resolve to the same padded dimensions, neither is
// linear, and every dimension has the same partitioning. Replicas, element order, memory class and
// precision are not compared.
bool same_distribution(const layout::TensorType& a, const layout::TensorType& b);

}  // namespace txu_codegen::mid
