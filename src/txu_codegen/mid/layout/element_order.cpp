// Debug forms of element orders.
#include "txu_codegen/mid/layout/element_order.hpp"

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::layout {

// The kind is printed as the struct name, so a transposed order reads `TransposedMatrix {
// row_block: ..., column_block: ... }`.
void debug_format(std::string& out, const BlockMajorOrder& order) {
  zelvor::DebugStruct(out, order.kind == BlockMajorOrder::Kind::Matrix ? "Matrix" : "TransposedMatrix")
      .field("row_block", order.row_block)
      .field("column_block", order.column_block)
      .finish();
}

void debug_format(std::string& out, AmpOrder order) {
  // Each of the five enumerators appends its own name; a value outside them appends nothing.
  switch (order) {
    case AmpOrder::Left:
      out += "Left";
      return;
    case AmpOrder::TransposedLeft:
      out += "TransposedLeft";
      return;
    case AmpOrder::TransposedRight:
      out += "TransposedRight";
      return;
    case AmpOrder::Output:
      out += "Output";
      return;
    case AmpOrder::TransposedOutput:
      out += "TransposedOutput";
      return;
  }
}

// The payload accessors are dereferenced only inside the case whose kind guarantees the optional
// is engaged, and the payload is printed as the single tuple field.
void debug_format(std::string& out, const ElementOrder& order) {
  switch (order.kind()) {
    case ElementOrder::Kind::RowMajor:
      out += "RowMajor";
      return;
    case ElementOrder::Kind::BlockMajor:
      zelvor::debug_tuple(out, "BlockMajor", *order.as_block_major());
      return;
    case ElementOrder::Kind::Amp:
      zelvor::debug_tuple(out, "Amp", *order.as_amp());
      return;
  }
}

}  // namespace txu_codegen::mid::layout
