// Storage requirements of block values and alias groups: alignment, tail bytes after the data, and
// whether a value must own whole memory elements; raised by the local copies and kernel runs of a
// work list.
#pragma once

#include <cstdint>
#include <span>

#include "txu_codegen/low/low_program.hpp"

namespace txu_codegen::place {

struct Requirement {
  std::uint32_t alignment = 0;   // bytes, 0 for none
  std::uint32_t tail_bytes = 0;  // extra bytes needed after the shard's data
  bool whole_elements = false;   // the value occupies whole memory elements of its own

  // Member-wise maximum, OR of whole_elements.
  void merge(const Requirement& other);

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

// Raises the requirements (one per block value) for the items of `list`, recursing into repeat
// bodies: local copies align both ends to 8; kernel runs mark distinct-element operands and raise
// operand and output alignment and tail bytes.
void collect_requirements(const low::LowProgram& program, const low::TileWorkList& list,
                          std::span<Requirement> requirements);

}  // namespace txu_codegen::place
