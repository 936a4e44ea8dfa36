// The tensor model: precisions, memory classes, axes, tilings, element orders, layouts, formats,
// types, shard extents and the layout error.
#pragma once

#include "txu_codegen/mid/layout/element_order.hpp"
#include "txu_codegen/mid/layout/layout_error.hpp"
#include "txu_codegen/mid/layout/memory_class.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/shard_extent.hpp"
#include "txu_codegen/mid/layout/tensor_axis.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/mid/layout/tiling.hpp"
