// Kernel runs: one device-kernel invocation on one tile, with operand and output views and the
// metadata (requirements, kernel spec, provenance) that many runs share.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "txu_codegen/low/call/kernel_requirements.hpp"
#include "txu_codegen/low/graph/shard_view.hpp"
#include "txu_codegen/low/graph/work_provenance.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"

namespace txu_codegen::low::graph {

// The views that together make one kernel argument. Lowering makes operands of exactly one view.
struct KernelOperand {
  std::vector<ShardView> views;
  friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
};

void debug_format(std::string& out, const KernelOperand& operand);

struct KernelRunMetadata {
  call::KernelRequirements requirements;
  mid::operators::TileKernelSpec spec;
  WorkProvenance provenance;

  friend bool operator==(const KernelRunMetadata&, const KernelRunMetadata&) = default;
};

void debug_format(std::string& out, const KernelRunMetadata& metadata);

std::size_t hash_value(const KernelRunMetadata& metadata);

struct KernelRun {
  std::vector<KernelOperand> operands;                // in the kernel's argument order
  ShardView output;                                   // the bytes written
  std::shared_ptr<const KernelRunMetadata> metadata;  // never null

  // A run with a new shared metadata record of its own.
  static KernelRun create(WorkProvenance provenance, mid::operators::TileKernelSpec spec,
                          std::vector<KernelOperand> operands, ShardView output, call::KernelRequirements requirements);

  const mid::operators::TileKernelSpec& spec() const { return metadata->spec; }
  const call::KernelRequirements& requirements() const { return metadata->requirements; }
  const WorkProvenance& provenance() const { return metadata->provenance; }

  // Equal operands, output and metadata contents (shared or not).
  friend bool operator==(const KernelRun& a, const KernelRun& b) {
    return a.operands == b.operands && a.output == b.output && (a.metadata == b.metadata || *a.metadata == *b.metadata);
  }
};

void debug_format(std::string& out, const KernelRun& run);

}  // namespace txu_codegen::low::graph
