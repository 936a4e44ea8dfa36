// Kernel-run construction, debug forms and metadata hashing.
#include "txu_codegen/low/graph/kernel_run.hpp"

#include <utility>

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::graph {

void debug_format(std::string& out, const KernelOperand& operand) {
  zelvor::DebugStruct(out, "KernelOperand").field("views", operand.views).finish();
}

void debug_format(std::string& out, const KernelRunMetadata& metadata) {
  zelvor::DebugStruct(out, "KernelRunMetadata")
      .field("requirements", metadata.requirements)
      .field("spec", metadata.spec)
      .field("provenance", metadata.provenance)
      .finish();
}

// Combines the hashes of the same three fields that operator== compares, so metadata records that
// are equal by value get equal hashes.
std::size_t hash_value(const KernelRunMetadata& metadata) {
  return internal::hash_values(call::hash_value(metadata.requirements), mid::operators::hash_value(metadata.spec),
                               hash_value(metadata.provenance));
}

// Builds a run with a metadata record of its own. Copying a KernelRun copies the shared_ptr, so
// the copies share one record.
KernelRun KernelRun::create(WorkProvenance provenance, mid::operators::TileKernelSpec spec,
                            std::vector<KernelOperand> operands, ShardView output,
                            call::KernelRequirements requirements) {
  KernelRun run;
  run.operands = std::move(operands);
  run.output = std::move(output);
  // Each call allocates a new record, so runs from separate create calls never share a pointer,
  // but KernelRun's operator== still finds them equal when the contents match.
  run.metadata = std::make_shared<const KernelRunMetadata>(
      KernelRunMetadata{std::move(requirements), std::move(spec), provenance});
  return run;
}

// Dereferences metadata to print its contents, relying on every run having a record.
void debug_format(std::string& out, const KernelRun& run) {
  zelvor::DebugStruct(out, "KernelRun")
      .field("operands", run.operands)
      .field("output", run.output)
      .field("metadata", *run.metadata)
      .finish();
}

}  // namespace txu_codegen::low::graph
