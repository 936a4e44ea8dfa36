// The kernel numerics of the simulated device. A trapped kernel symbol runs here with the calling
// tile's registers m0 to m15 (output pointer in r2, input pointers from r3, scalar arguments after
// the inputs) against that tile's memory, and reports its simulated cycles or the fault that stops
// the tile.
//
// Operand contracts (each operand is one contiguous, dense range; dimensions come from the name and
// the scalars):
// - GEMM: r3 left, rows x k in matrix-unit Left order; r4 right, k x c in block-major Matrix order
//   with one block row (row block k, column block 16); r2 output, rows x c, in Left order for binary16
//   and in Output order for binary32. Initialize writes the product, Accumulate adds it to the output;
//   either way the sum is formed in binary32 and rounded once. Interleaved GEMMs need the right
//   operand at or above 0x80000, standard ones below; the output must not overlap the left operand.
// - GeLU: r2 output, r3 input, r4 element count (binary16, in place allowed).
// - Reduction: r2 output, r3 accumulator (E elements), r4 partials (r5 of them, E each, back to
//   back), r6 E; output = accumulator + partials in order, rounded once.
// - Rearrangement: r2 output, r3 row-major input of the logical rows x logical columns (no padding);
//   scalars r4 logical rows, r5 physical rows, r6 target, r7 logical columns, r8 physical columns.
//   The output holds the physical matrix in the target order, zero outside the logical rows and
//   columns.
// - Unpack: r2 row-major output of r4 matrices of physical rows x physical columns; r3 input in the
//   source order (Output folds the matrices into its rows, TransposedLeft stores them one after the
//   other); scalars r4 matrices, r5 logical rows, r6 physical rows, r7 logical columns, r8 physical
//   columns. Every element, padding included, is copied.
// - Flash attention: r2 binary32 output, r3 query, r4 key, r5 value, all row-major with their
//   matrices one after the other (m x q x v, m x q x d, m x k x d, m x k x v); binary16 inputs; exact
//   non-causal softmax attention with the scale of the name.
// - Attention softmax: r3 scores, rows x K binary16 in Left order (K the padded key columns of the
//   name); r2 probabilities, rows x (K + 16) in Left order, written in place over the previous key
//   block's probabilities. The padded form takes rows in r4 and the used key columns in r5; the
//   unpadded form takes both from its name. Scores are scaled by 1 / sqrt(head dimension); each row
//   holds exp(score - block maximum) rounded to binary16 in its used columns and 0 in the rest; its 16
//   extra columns carry the running-softmax state (see kernels.cpp).
// - Attention merge: r3 block result, rows x padded value dimension binary16 in Left order (the
//   unnormalized probabilities times values of one key block); r4 the probabilities of that block;
//   r2 output, rows x padded value dimension binary32 row-major; r5 initial, r6 final block, r7 rows.
//   The output always holds the normalized attention over the blocks merged so far (zero in the
//   padding columns); the running maximum and sum go into the probabilities' extra columns, where the
//   next block's softmax, written in place, keeps them.
//
// Cycle costs (model figures): 16 per call plus GEMM rows x k x c / 64; GeLU 4 per element;
// reduction one per element and partial; rearrangement and unpack one per element; flash attention
// m x q x k x (d + v) / 16; softmax 4 per score; merge 2 per output element.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace txu_sim::kernels {

// The tile memory a kernel reads and writes. Callers check nothing: the kernels keep every access
// inside the tile's SRAM window [0x4C000, 0xE8000) before making it.
class TileMemory {
 public:
  virtual ~TileMemory() = default;
  virtual void read(std::uint32_t address, std::span<std::uint8_t> bytes) const = 0;
  virtual void write(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
};

inline constexpr std::uint32_t sram_base = 0x4C000;
inline constexpr std::uint32_t sram_end = 0xE8000;
inline constexpr std::uint32_t interleaved_base = 0x80000;

enum class KernelFault : std::uint8_t {
  None,
  InvalidOp,    // the name names no runnable kernel, or its arguments do not fit it
  InvalidAddr,  // an operand outside SRAM, misaligned, in the wrong memory class, or overlapping
};

struct KernelOutcome {
  KernelFault fault = KernelFault::None;
  std::uint64_t cycles = 0;
};

using Registers = std::array<std::uint32_t, 16>;

// Runs the kernel named `symbol`. On a fault nothing has been written.
KernelOutcome run_kernel(std::string_view symbol, const Registers& registers, TileMemory& memory);

}  // namespace txu_sim::kernels
