// Debug forms and hashing of work provenance.
#include "txu_codegen/low/graph/work_provenance.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::graph {

// Appends the enumerator's name to `out`; a value outside the five listed enumerators matches no
// case and appends nothing.
void debug_format(std::string& out, WorkReason reason) {
  switch (reason) {
    case WorkReason::OperatorKernel:
      out += "OperatorKernel";
      return;
    case WorkReason::OperatorInputs:
      out += "OperatorInputs";
      return;
    case WorkReason::PrecisionCast:
      out += "PrecisionCast";
      return;
    case WorkReason::LayoutRearrangement:
      out += "LayoutRearrangement";
      return;
    case WorkReason::Repeat:
      out += "Repeat";
      return;
  }
}

void debug_format(std::string& out, const WorkProvenance& provenance) {
  zelvor::DebugStruct(out, "WorkProvenance")
      .field("operation", provenance.operation)
      .field("value", provenance.value)
      .field("reason", provenance.reason)
      .finish();
}

// Hashes each optional as its presence flag plus its contents, using a default-constructed id when
// the optional is empty, so an absent id and a present default id still hash apart through the
// flag. Values that compare equal under the defaulted `operator==` therefore hash equal.
std::size_t hash_value(const WorkProvenance& provenance) {
  return internal::hash_values(provenance.operation.has_value(),
                               provenance.operation.value_or(txu_codegen::graph::OperationId{}),
                               provenance.value.has_value(), provenance.value.value_or(mid::MidValueId{}),
                               static_cast<std::uint8_t>(provenance.reason));
}

}  // namespace txu_codegen::low::graph
