// Owned repeats and the debug forms of block operations and repeats.
#include "txu_codegen/low/graph/block_region.hpp"

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::graph {

// Moves the repeat into a fresh heap allocation, so an OwnedRepeat built this way holds a repeat.
OwnedRepeat::OwnedRepeat(BlockRepeat repeat) : repeat_(std::make_unique<BlockRepeat>(std::move(repeat))) {}
// Deep copy: the new OwnedRepeat gets its own BlockRepeat, nested body region and bindings
// included, so a change made through one never shows in the other.
OwnedRepeat::OwnedRepeat(const OwnedRepeat& other) : repeat_(std::make_unique<BlockRepeat>(*other.repeat_)) {}
OwnedRepeat& OwnedRepeat::operator=(const OwnedRepeat& other) {
  // Self-assignment keeps the current repeat instead of copying it onto itself; otherwise the old
  // repeat is released once the new copy replaces it.
  if (this != &other) repeat_ = std::make_unique<BlockRepeat>(*other.repeat_);
  return *this;
}
// Destroying an OwnedRepeat destroys the whole owned repeat, its nested body region included.
OwnedRepeat::~OwnedRepeat() = default;

bool operator==(const OwnedRepeat& a, const OwnedRepeat& b) {
  // A null pointer, as a defaulted move leaves behind, is equal only to another null; a null and a
  // non-null repeat are unequal.
  if (a.repeat_ == nullptr || b.repeat_ == nullptr) return a.repeat_ == b.repeat_;
  // Otherwise the repeats are compared by value, so two separately owned copies of one repeat are
  // equal.
  return *a.repeat_ == *b.repeat_;
}

// Writes one form per variant alternative. The Repeat case formats the whole BlockRepeat, and its
// body region formats its own operations, so nested repeats print recursively.
void debug_format(std::string& out, const BlockOperation& operation) {
  operation.visit(
      [&](const BlockOperation::Exchange& exchange) { zelvor::debug_tuple(out, "Exchange", exchange.phase); },
      [&](const BlockOperation::LocalCopy& copy) {
        zelvor::DebugStruct(out, "LocalCopy").field("tile", copy.tile).field("copy", copy.copy.index).finish();
      },
      [&](const BlockOperation::Kernel& kernel) {
        zelvor::DebugStruct(out, "Kernel").field("tile", kernel.tile).field("run", kernel.run).finish();
      },
      [&](const BlockOperation::Repeat& repeat) { zelvor::debug_tuple(out, "Repeat", *repeat.repeat); },
      [&](const BlockOperation::Checkpoint& checkpoint) {
        zelvor::DebugStruct(out, "Checkpoint")
            .field("parity", checkpoint.parity)
            .field("operation", checkpoint.operation)
            .finish();
      });
}

void debug_format(std::string& out, const RepeatCarried& carried) {
  zelvor::DebugStruct(out, "RepeatCarried")
      .field("initial", carried.initial)
      .field("argument", carried.argument)
      .field("yielded", carried.yielded)
      .field("result", carried.result)
      .finish();
}

void debug_format(std::string& out, const RepeatInvariant& invariant) {
  zelvor::DebugStruct(out, "RepeatInvariant")
      .field("source", invariant.source)
      .field("argument", invariant.argument)
      .finish();
}

void debug_format(std::string& out, const RepeatIterated& iterated) {
  zelvor::DebugStruct(out, "RepeatIterated")
      .field("blocks", iterated.blocks)
      .field("argument", iterated.argument)
      .field("stride", iterated.stride)
      .field("alignment", iterated.alignment)
      .finish();
}

void debug_format(std::string& out, const BlockRepeatBinding& binding) {
  zelvor::DebugStruct(out, "BlockRepeatBinding")
      .field("carried", binding.carried)
      .field("invariants", binding.invariants)
      .field("iterated", binding.iterated)
      .field("tile", binding.tile)
      .finish();
}

// The body field formats the nested region's operations, which leads back to the BlockOperation
// overload for any inner repeats.
void debug_format(std::string& out, const BlockRepeat& repeat) {
  zelvor::DebugStruct(out, "BlockRepeat")
      .field("bindings", repeat.bindings)
      .field("body", repeat.body)
      .field("provenance", repeat.provenance)
      .field("count", repeat.count)
      .finish();
}

}  // namespace txu_codegen::low::graph
