// Micro-panel compatibility and debug forms of tensor formats and types.
#include "txu_codegen/mid/layout/tensor_format.hpp"

#include <optional>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::layout {
namespace {

enum class PanelDirection { DownColumns, AlongRows };

// The direction of an order's 32-byte groups: 16 consecutive rows of one column, or 16
// consecutive columns of one row; nothing for orders without micro-panels.
std::optional<PanelDirection> panel_direction(const ElementOrder& order) {
  if (auto block = order.as_block_major()) {
    return block->kind == BlockMajorOrder::Kind::Matrix ? PanelDirection::DownColumns : PanelDirection::AlongRows;
  }
  if (auto amp = order.as_amp()) {
    switch (*amp) {
      case AmpOrder::TransposedLeft:
        return PanelDirection::DownColumns;
      case AmpOrder::Left:
      case AmpOrder::TransposedRight:
        return PanelDirection::AlongRows;
      case AmpOrder::Output:
      case AmpOrder::TransposedOutput:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool TensorFormat::supports_f16_micro_panel_exchange(const TensorFormat& other) const {
  if (precision != Precision::f16() || other.precision != Precision::f16()) return false;
  std::optional<PanelDirection> mine = panel_direction(layout.order);
  std::optional<PanelDirection> theirs = panel_direction(other.layout.order);
  return mine && theirs && *mine == *theirs;
}

void debug_format(std::string& out, const TensorFormat& format) {
  zelvor::DebugStruct(out, "TensorFormat").field("precision", format.precision).field("layout", format.layout).finish();
}

void debug_format(std::string& out, const TensorType& type) {
  zelvor::DebugStruct(out, "TensorType").field("shape", type.shape).field("format", type.format).finish();
}

}  // namespace txu_codegen::mid::layout
