// Requirement collection over work lists.
#include "txu_codegen/place/requirements.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace txu_codegen::place {
namespace {

// An id past the span means the block value is not in this tile graph. That is an internal
// inconsistency, so it prints and aborts instead of returning an error.
Requirement& of(std::span<Requirement> requirements, low::graph::BlockValueId id) {
  if (id.index >= requirements.size()) {
    std::fprintf(stderr, "internal placement error: block value %u is not in the tile graph\n", id.index);
    std::abort();
  }
  return requirements[id.index];
}

// Both fields only ever grow, to the maximum of all raises. Item order therefore does not matter:
// raising alignment 8 and then 4 leaves 8.
void raise(Requirement& requirement, std::uint32_t alignment, std::uint32_t tail_bytes) {
  requirement.alignment = std::max(requirement.alignment, alignment);
  requirement.tail_bytes = std::max(requirement.tail_bytes, tail_bytes);
}

void kernel_requirements(const low::graph::KernelRun& run, std::span<Requirement> requirements) {
  const low::call::KernelRequirements& needs = run.requirements();
  using Operand = mid::operators::MemoryOperand;
  for (const std::vector<Operand>& group : needs.distinct_elements) {
    for (const Operand& operand : group) {
      if (operand.kind == Operand::Kind::Input) {
        // An input index with no matching operand is skipped silently.
        if (operand.index >= run.operands.size()) continue;
        for (const low::graph::ShardView& view : run.operands[operand.index].views) {
          // Every view of the operand is marked, since each view names its own shard.
          of(requirements, view.shard).whole_elements = true;
        }
      } else {
        of(requirements, run.output.shard).whole_elements = true;
      }
    }
  }
  // Accesses pair with operands by position, and surplus entries on either side are ignored. With
  // 3 operands and 2 accesses, only operands 0 and 1 are raised.
  std::size_t const accessed = std::min(run.operands.size(), needs.accesses.size());
  for (std::size_t i = 0; i < accessed; ++i) {
    for (const low::graph::ShardView& view : run.operands[i].views) {
      raise(of(requirements, view.shard), needs.accesses[i].alignment, needs.accesses[i].access_tail_bytes);
    }
  }
  // The output takes the kernel-wide alignment and tail, not a per-access entry.
  raise(of(requirements, run.output.shard), needs.alignment, needs.access_tail_bytes);
}

}  // namespace

void Requirement::merge(const Requirement& other) {
  alignment = std::max(alignment, other.alignment);
  tail_bytes = std::max(tail_bytes, other.tail_bytes);
  // Merging is commutative, so the alias group members can be folded in any order.
  whole_elements = whole_elements || other.whole_elements;
}

void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          std::span<Requirement> requirements) {
  for (const low::TileWorkRef& item : program.work(list)) {
    switch (item.kind) {
      case low::TileWorkKind::LocalCopy:
        // Both ends of a local copy need 8-byte alignment and no tail bytes.
        raise(of(requirements, item.copy->source), 8, 0);
        raise(of(requirements, item.copy->destination), 8, 0);
        break;
      case low::TileWorkKind::Kernel:
        kernel_requirements(*item.kernel, requirements);
        break;
      case low::TileWorkKind::Repeat:
        // The body's requirements are gathered once, whatever the repeat count.
        collect_requirements(program, item.repeat->body, requirements);
        break;
      // Exchanges and checkpoints raise nothing here.
      case low::TileWorkKind::Exchange:
      case low::TileWorkKind::Checkpoint:
        break;
    }
  }
}

}  // namespace txu_codegen::place
