// The schedule of the tile graph: regions of block operations in execution order (exchange phases,
// local copies, kernel runs, checkpoints) with repeats nesting a body region and per-tile bindings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/low/graph/work_provenance.hpp"

namespace txu_codegen::low::graph {

struct BlockRepeat;

// An owned repeat with value semantics: copies are deep and equality compares the repeats.
class OwnedRepeat {
 public:
  explicit OwnedRepeat(BlockRepeat repeat);
  OwnedRepeat(const OwnedRepeat& other);
  OwnedRepeat(OwnedRepeat&&) noexcept = default;
  OwnedRepeat& operator=(const OwnedRepeat& other);
  OwnedRepeat& operator=(OwnedRepeat&&) noexcept = default;
  ~OwnedRepeat();

  const BlockRepeat& operator*() const { return *repeat_; }
  const BlockRepeat* operator->() const { return repeat_.get(); }
  BlockRepeat& operator*() { return *repeat_; }
  BlockRepeat* operator->() { return repeat_.get(); }

  friend bool operator==(const OwnedRepeat& a, const OwnedRepeat& b);

 private:
  std::unique_ptr<BlockRepeat> repeat_;
};

namespace block_operation {

// All tiles take part in this exchange phase.
struct Exchange {
  ExchangePhaseId phase;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};

// One local copy on `tile`.
struct LocalCopy {
  std::uint16_t tile = 0;
  LocalCopyId copy;
  friend bool operator==(const LocalCopy&, const LocalCopy&) = default;
};

// One kernel run on `tile`.
struct Kernel {
  std::uint16_t tile = 0;
  std::uint32_t run = 0;
  friend bool operator==(const Kernel&, const Kernel&) = default;
};

// A counted loop over a nested region.
struct Repeat {
  OwnedRepeat repeat;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};

// A diagnostic checkpoint after `operation`; parity alternates 0, 1, 0, ... within a region.
struct Checkpoint {
  std::uint8_t parity = 0;
  txu_codegen::graph::OperationId operation;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace block_operation

// One step of a region. Variant tags: 0 Exchange, 1 LocalCopy, 2 Kernel, 3 Repeat, 4 Checkpoint.
struct BlockOperation
    : internal::VariantRecord<block_operation::Exchange, block_operation::LocalCopy, block_operation::Kernel,
                              block_operation::Repeat, block_operation::Checkpoint> {
  using Exchange = block_operation::Exchange;
  using LocalCopy = block_operation::LocalCopy;
  using Kernel = block_operation::Kernel;
  using Repeat = block_operation::Repeat;
  using Checkpoint = block_operation::Checkpoint;

  using VariantRecord::VariantRecord;

  friend bool operator==(const BlockOperation&, const BlockOperation&) = default;
};

// An ordered list of block operations, in execution order.
using BlockRegion = std::vector<BlockOperation>;

// One carried value of a repeat on one tile; all four blocks share one storage.
struct RepeatCarried {
  BlockValueId initial;
  BlockValueId argument;
  BlockValueId yielded;
  BlockValueId result;
  friend bool operator==(const RepeatCarried&, const RepeatCarried&) = default;
};

// A value passed unchanged into every iteration and the body argument that receives it.
struct RepeatInvariant {
  BlockValueId source;
  BlockValueId argument;
  friend bool operator==(const RepeatInvariant&, const RepeatInvariant&) = default;
};

// One value sequence on one tile: element blocks in iteration order, laid out `stride` bytes apart.
struct RepeatIterated {
  std::vector<BlockValueId> blocks;
  BlockValueId argument;
  std::uint32_t stride = 0;
  std::uint32_t alignment = 0;
  friend bool operator==(const RepeatIterated&, const RepeatIterated&) = default;
};

// The per-tile data of a repeat.
struct BlockRepeatBinding {
  std::vector<RepeatCarried> carried;  // carried values with a block on this tile, in order
  std::vector<RepeatInvariant> invariants;
  std::vector<RepeatIterated> iterated;
  std::uint16_t tile = 0;
  friend bool operator==(const BlockRepeatBinding&, const BlockRepeatBinding&) = default;
};

struct BlockRepeat {
  std::vector<BlockRepeatBinding> bindings;  // exactly one per tile, in tile order
  BlockRegion body;
  WorkProvenance provenance;
  std::uint32_t count = 0;
  friend bool operator==(const BlockRepeat&, const BlockRepeat&) = default;
};

void debug_format(std::string& out, const BlockOperation& operation);
void debug_format(std::string& out, const RepeatCarried& carried);
void debug_format(std::string& out, const RepeatInvariant& invariant);
void debug_format(std::string& out, const RepeatIterated& iterated);
void debug_format(std::string& out, const BlockRepeatBinding& binding);
void debug_format(std::string& out, const BlockRepeat& repeat);

// A Repeat block operation owning `repeat`.
inline BlockOperation repeat_operation(BlockRepeat repeat) {
  return BlockOperation::Repeat{OwnedRepeat(std::move(repeat))};
}

}  // namespace txu_codegen::low::graph
