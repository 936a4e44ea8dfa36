// Kernel dispatch by name, operand checks and the numerics of each family.
#include "txu_sim/kernels/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "txu_sim/kernels/binary16.hpp"
#include "txu_sim/kernels/element_order.hpp"
#include "txu_sim/kernels/kernel_name.hpp"

namespace txu_sim::kernels {
namespace {

// Fixed cost added to the cycle count of every kernel call that completes; a fault reports 0
// cycles instead.
constexpr std::uint64_t call_cycles = 16;

// Builds a failed outcome with zero cycles. Each kernel returns it before its first write, so a
// fault leaves memory untouched.
KernelOutcome fault(KernelFault kind) { return KernelOutcome{kind, 0}; }

// An operand: a byte range that must lie in SRAM, aligned to its element size.
struct Range {
  // First byte of the operand; valid() requires it to be a multiple of `element`.
  std::uint32_t address;
  // Total length in bytes, held in 64 bits so that a saturated size from bytes_of stays larger
  // than any SRAM window.
  std::uint64_t bytes;
  // Element size in bytes: 2 for binary16, 4 for binary32. It sets the alignment and the decoding
  // in read_values and write_values.
  std::uint32_t element;
};

// The byte size of a dense operand, saturating so that an impossible size fails the range check.
std::uint64_t bytes_of(std::initializer_list<std::uint64_t> dimensions, std::uint64_t element) {
  // Starts from the element size, so the result is element times the product of the dimensions;
  // {3, 8} with element 2 gives 48 bytes, and any zero dimension gives 0.
  std::uint64_t bytes = element;
  for (std::uint64_t d : dimensions) {
    // On overflow the size becomes the largest uint64, which never fits under `sram_end - address`
    // in valid(). The range check then fails instead of a wrapped, small size passing.
    if (__builtin_mul_overflow(bytes, d, &bytes)) return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

// Accepts an aligned range lying wholly in [sram_base, sram_end]; an empty range at sram_end
// passes. For example, 32 bytes at 0xE7FF0 fail, since only 0x10 = 16 bytes remain before
// sram_end.
bool valid(const Range& r) {
  return r.address >= sram_base && r.address <= sram_end && r.bytes <= sram_end - r.address &&
         r.address % r.element == 0;
}

bool overlap(const Range& a, const Range& b) {
  // Half-open interval test. An empty range never overlaps anything, and the sums are formed in 64
  // bits, so they cannot wrap.
  return a.bytes != 0 && b.bytes != 0 && a.address < b.address + b.bytes && b.address < a.address + a.bytes;
}

// Decodes little-endian elements into binary32: 2-byte elements go through from_binary16 and
// 4-byte elements are taken bit for bit. Element i starts at byte i * element.
std::vector<float> read_values(const TileMemory& memory, const Range& r) {
  std::vector<std::uint8_t> bytes(r.bytes);
  memory.read(r.address, bytes);
  std::vector<float> values(r.bytes / r.element);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (r.element == 2) {
      values[i] = from_binary16(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    } else {
      std::uint32_t word = 0;
      for (int b = 0; b < 4; ++b) word |= std::uint32_t{bytes[4 * i + b]} << (8 * b);
      values[i] = std::bit_cast<float>(word);
    }
  }
  return values;
}

// Raw little-endian 16-bit patterns with no conversion, used where elements must move bit for bit.
std::vector<std::uint16_t> read_halves(const TileMemory& memory, const Range& r) {
  std::vector<std::uint8_t> bytes(r.bytes);
  memory.read(r.address, bytes);
  std::vector<std::uint16_t> halves(r.bytes / 2);
  for (std::size_t i = 0; i < halves.size(); ++i)
    halves[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return halves;
}

// Inverse of read_halves, low byte first. The number of bytes written comes from `halves`, not
// from `r.bytes`.
void write_halves(TileMemory& memory, const Range& r, const std::vector<std::uint16_t>& halves) {
  std::vector<std::uint8_t> bytes(halves.size() * 2);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(halves[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(halves[i] >> 8);
  }
  memory.write(r.address, bytes);
}

// Rounds each value once to the element type and writes them.
void write_values(TileMemory& memory, const Range& r, const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * r.element);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Binary16 results are rounded by to_binary16; binary32 results are written as their exact
    // bits. The loop then emits `r.element` bytes, low first.
    std::uint32_t const word = r.element == 2 ? to_binary16(values[i]) : std::bit_cast<std::uint32_t>(values[i]);
    for (std::uint32_t b = 0; b < r.element; ++b) bytes[i * r.element + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  memory.write(r.address, bytes);
}

// The Left order moves g-element runs: panel p of row r holds columns p*g to p*g + g - 1.
template <class T>
std::optional<std::vector<T>> left_to_row_major(const std::vector<T>& stored, std::uint32_t g, std::uint32_t rows,
                                                std::uint32_t columns) {
  // A shape whose column count is not a multiple of the run length cannot be stored in Left order.
  if (g == 0 || columns % g != 0) return std::nullopt;
  std::vector<T> out(stored.size());
  std::uint64_t const panels = columns / g;
  for (std::uint64_t p = 0; p < panels; ++p) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      // Panels are stored one after another, each holding every row's run. With rows 2, columns 32
      // and g 16, stored offset (1 * 2 + 0) * 16 = 32 lands at row-major index 0 * 32 + 16 = 16.
      std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>((p * rows + r) * g), g,
                  out.begin() + static_cast<std::ptrdiff_t>(r * columns + p * g));
    }
  }
  return out;
}

// Exact inverse of left_to_row_major: the same two index formulas with the copy direction swapped.
template <class T>
std::optional<std::vector<T>> row_major_to_left(const std::vector<T>& row_major, std::uint32_t g, std::uint32_t rows,
                                                std::uint32_t columns) {
  if (g == 0 || columns % g != 0) return std::nullopt;
  std::vector<T> out(row_major.size());
  std::uint64_t const panels = columns / g;
  for (std::uint64_t p = 0; p < panels; ++p) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::copy_n(row_major.begin() + static_cast<std::ptrdiff_t>(r * columns + p * g), g,
                  out.begin() + static_cast<std::ptrdiff_t>((p * rows + r) * g));
    }
  }
  return out;
}

// Calls `f(logical, stored)` for every element of `matrices` matrices of rows x columns stored in
// `order` one after the other (or folded into the rows for `fold`): `logical` indexes the row-major
// matrices, `stored` the operand. False when the order cannot hold the shape.
template <class F>
bool for_each_element(MatrixOrder order, std::uint32_t g, std::uint32_t matrices, std::uint32_t rows,
                      std::uint32_t columns, bool fold, F&& f) {
  // Elements per matrix. The logical index of (m, r, c) is m * per + r * columns + c.
  std::uint64_t const per = std::uint64_t{rows} * columns;
  for (std::uint32_t m = 0; m < matrices; ++m) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        // With `fold`, the matrices form one tall matrix of matrices * rows rows, so matrix 1, row
        // 2 of 4-row matrices is global row 6, and the result is already an absolute position.
        // Otherwise each matrix is indexed alone and then offset by m * per.
        std::optional<std::uint64_t> index = fold ? element_index(order, g, matrices * rows, columns, m * rows + r, c)
                                                  : element_index(order, g, rows, columns, r, c);
        // The first element the order cannot place stops the walk. Callers then discard whatever
        // they filled so far.
        if (!index) return false;
        f(m * per + std::uint64_t{r} * columns + c, (fold ? 0 : m * per) + *index);
      }
    }
  }
  return true;
}

// Reads an operand stored in `order` into a row-major matrix of rows x columns per matrix, for
// `matrices` matrices stored one after the other (or folded into the rows for `fold`).
template <class T>
std::optional<std::vector<T>> unpack_order(const std::vector<T>& stored, MatrixOrder order, std::uint32_t g,
                                           std::uint32_t matrices, std::uint32_t rows, std::uint32_t columns,
                                           bool fold) {
  // Left order for a single matrix, or for a folded stack, is handled directly as one panel
  // transform over matrices * rows rows, without per-element lookups.
  if (order.order == Order::Left && (fold || matrices == 1))
    return left_to_row_major(stored, g, matrices * rows, columns);
  // Each element's logical slot is filled from its stored slot; `stored` must already hold the
  // full matrices * rows * columns elements.
  std::vector<T> out(stored.size());
  if (!for_each_element(order, g, matrices, rows, columns, fold,
                        [&](std::uint64_t logical, std::uint64_t at) { out[logical] = stored[at]; })) {
    return std::nullopt;
  }
  return out;
}

// Inverse of unpack_order, with the same Left shortcut and the same element walk, scattering
// row-major values into their stored slots.
template <class T>
std::optional<std::vector<T>> pack_order(const std::vector<T>& row_major, MatrixOrder order, std::uint32_t g,
                                         std::uint32_t matrices, std::uint32_t rows, std::uint32_t columns, bool fold) {
  if (order.order == Order::Left && (fold || matrices == 1))
    return row_major_to_left(row_major, g, matrices * rows, columns);
  std::vector<T> out(row_major.size());
  if (!for_each_element(order, g, matrices, rows, columns, fold,
                        [&](std::uint64_t logical, std::uint64_t at) { out[at] = row_major[logical]; })) {
    return std::nullopt;
  }
  return out;
}

// Where each element of a row-major matrix of rows x columns stands in an operand stored in `order`:
// the same for every call of one shape, so each thread works it out once per shape.
const std::vector<std::uint32_t>* stored_positions(MatrixOrder order, std::uint32_t g, std::uint32_t rows,
                                                   std::uint32_t columns) {
  using Key = std::tuple<Order, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
  // One map per thread, so no locking is needed; entries are never removed. A shape the order
  // cannot hold is cached as nullopt, so later calls fail without walking again.
  thread_local std::map<Key, std::optional<std::vector<std::uint32_t>>> cache;
  // try_emplace inserts an empty entry only for a new key; `added` says whether the positions
  // still need to be computed.
  auto [entry, added] = cache.try_emplace(Key{order.order, order.row_block, order.column_block, g, rows, columns});
  if (added) {
    std::vector<std::uint32_t> positions(std::uint64_t{rows} * columns);
    if (for_each_element(order, g, 1, rows, columns, false, [&](std::uint64_t logical, std::uint64_t at) {
          // Positions are kept as 32-bit values to halve the cache size.
          positions[logical] = static_cast<std::uint32_t>(at);
        })) {
      entry->second = std::move(positions);
    }
  }
  // std::map nodes do not move when other keys are inserted, so the returned pointer stays valid
  // for the life of the thread.
  return entry->second ? &*entry->second : nullptr;
}

// Four binary32 lanes; the compiler issues one vector instruction per operation.
typedef float Lanes __attribute__((vector_size(16)));

KernelOutcome gemm(const GemmKernel& k, const Registers& reg, TileMemory& memory) {
  // GEMM elements are binary16 unless the name selects binary32. g then makes every Left run 32
  // bytes: 16 halves or 8 floats.
  std::uint32_t const element = k.f32 ? 4 : 2;
  std::uint32_t const g = 32 / element;
  std::uint32_t const rows = k.rows();
  // The left operand's Left order needs `inner` to be a multiple of g. The 16-column blocks of the
  // loop below and of the right operand's order need `columns` to be a multiple of 16.
  if (rows == 0 || k.inner == 0 || k.columns == 0 || k.inner % g != 0 || k.columns % 16 != 0) {
    return fault(KernelFault::InvalidOp);
  }
  Range const out{reg[2], bytes_of({rows, k.columns}, element), element};
  Range const left{reg[3], bytes_of({rows, k.inner}, element), element};
  Range const right{reg[4], bytes_of({k.inner, k.columns}, element), element};
  // The output may not overlap the left operand; with accumulate, the output is also read before
  // it is written.
  if (!valid(out) || !valid(left) || !valid(right) || overlap(out, left)) return fault(KernelFault::InvalidAddr);
  // Interleaved loads need their weights in interleaved memory; standard loads read from anywhere,
  // since the interleaved memory above a tile's interleaved values also holds standard values.
  if (k.interleaved && right.address < interleaved_base) return fault(KernelFault::InvalidAddr);

  MatrixOrder const left_order{Order::Left};
  // One block row covering all `inner` rows, in blocks 16 columns wide.
  MatrixOrder const right_order{Order::Matrix, k.inner, 16};
  // Binary32 output uses Output order and binary16 output uses Left order. With accumulate, the
  // same order is used to read the old values.
  MatrixOrder const out_order{k.f32 ? Order::Output : Order::Left};
  auto const a = unpack_order(read_values(memory, left), left_order, g, 1, rows, k.inner, false);
  // The right operand's positions depend only on its shape, so repeated calls with the same weight
  // shape reuse one cached table.
  std::vector<std::uint32_t> const* const right_positions = stored_positions(right_order, g, k.inner, k.columns);
  if (!a || right_positions == nullptr) return fault(KernelFault::InvalidOp);
  std::vector<float> const right_stored = read_values(memory, right);
  std::vector<float> b(right_stored.size());  // row-major
  // Gathers the right operand into row-major order: b[i * columns + c] is element (i, c).
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = right_stored[(*right_positions)[i]];
  std::vector<float> product(std::uint64_t{rows} * k.columns, 0.0F);
  std::optional<std::vector<float>> old;
  // Accumulate decodes the old output in its own order, so it can be added element by element
  // after the product is formed.
  if (k.accumulate) old = unpack_order(read_values(memory, out), out_order, g, 1, rows, k.columns, false);
  // Each output sums its products in inner order, starting from 0. A block of two rows and sixteen
  // columns keeps its eight sums of four lanes in registers; each lane multiplies and adds
  // separately, so the blocking changes no result.
  std::uint64_t const columns = k.columns;
  // Copies the 16 floats of row i starting at column c into four lanes. memcpy avoids relying on
  // any alignment of the vector type.
  auto right_at = [&](std::uint32_t i, std::uint32_t c, Lanes(&lanes)[4]) {
    std::memcpy(lanes, b.data() + i * columns + c, sizeof lanes);
  };
  // Writes the 16 finished sums of one row and column block into the row-major product.
  auto store = [&](std::uint32_t r, std::uint32_t c, Lanes s0, Lanes s1, Lanes s2, Lanes s3) {
    float* const at = product.data() + r * columns + c;
    std::memcpy(at, &s0, sizeof s0);
    std::memcpy(at + 4, &s1, sizeof s1);
    std::memcpy(at + 8, &s2, sizeof s2);
    std::memcpy(at + 12, &s3, sizeof s3);
  };
  // Walks 16-column blocks. Within a block, rows are taken in pairs so that each loaded row of b
  // serves two rows of a.
  for (std::uint32_t c = 0; c < k.columns; c += 16) {
    std::uint32_t r = 0;
    for (; r + 2 <= rows; r += 2) {
      float const* const top = a->data() + std::uint64_t{r} * k.inner;
      float const* const bottom = top + k.inner;
      Lanes t0{}, t1{}, t2{}, t3{}, b0{}, b1{}, b2{}, b3{};
      for (std::uint32_t i = 0; i < k.inner; ++i) {
        Lanes lanes[4];
        right_at(i, c, lanes);
        // Each lane adds top[i] * b[i][c + lane] in increasing i, so every output keeps the same
        // rounding sequence as a scalar loop over inner.
        t0 = t0 + top[i] * lanes[0];
        t1 = t1 + top[i] * lanes[1];
        t2 = t2 + top[i] * lanes[2];
        t3 = t3 + top[i] * lanes[3];
        b0 = b0 + bottom[i] * lanes[0];
        b1 = b1 + bottom[i] * lanes[1];
        b2 = b2 + bottom[i] * lanes[2];
        b3 = b3 + bottom[i] * lanes[3];
      }
      store(r, c, t0, t1, t2, t3);
      store(r + 1, c, b0, b1, b2, b3);
    }
    // An odd last row is handled alone; with 5 rows, the pairs are (0, 1) and (2, 3), then row 4.
    if (r < rows) {
      float const* const row = a->data() + std::uint64_t{r} * k.inner;
      Lanes s0{}, s1{}, s2{}, s3{};
      for (std::uint32_t i = 0; i < k.inner; ++i) {
        Lanes lanes[4];
        right_at(i, c, lanes);
        s0 = s0 + row[i] * lanes[0];
        s1 = s1 + row[i] * lanes[1];
        s2 = s2 + row[i] * lanes[2];
        s3 = s3 + row[i] * lanes[3];
      }
      store(r, c, s0, s1, s2, s3);
    }
  }
  if (k.accumulate) {
    // The old value is added after the whole dot product, not used as its starting value, and the
    // result is rounded to the element type only in write_values.
    for (std::uint64_t at = 0; at < product.size(); ++at) product[at] = (*old)[at] + product[at];
  }
  auto const stored = pack_order(product, out_order, g, 1, rows, k.columns, false);
  if (!stored) return fault(KernelFault::InvalidOp);
  write_values(memory, out, *stored);
  // Integer cost: rows 4, inner 64 and columns 32 give 4 * 64 * 32 / 64 = 128, plus 16 gives 144.
  // The division truncates.
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{rows} * k.inner * k.columns / 64};
}

// Evaluates the tanh form in binary32, one rounded step at a time in the order shown. The order
// matters because reordering float operations would change the results.
float gelu(float x) {
  // Both constants are given as exact binary32 bit patterns, so no decimal conversion is involved.
  float const cubic = std::bit_cast<float>(0x3D372713U);
  float const sqrt_two_by_pi = std::bit_cast<float>(0x3F4C422AU);
  float u = x * x;
  u = u * x;
  u = u * cubic;
  u = u + x;
  float const h = x * 0.5F;
  u = u * sqrt_two_by_pi;
  return (std::tanh(u) + 1.0F) * h;
}

// Operates in place: the whole input is read before any output is written, so overlapping or equal
// ranges are accepted. A count of 0 writes nothing and costs 16 cycles.
KernelOutcome gelu_kernel(const Registers& reg, TileMemory& memory) {
  std::uint32_t const count = reg[4];
  Range const out{reg[2], bytes_of({count}, 2), 2};
  Range const in{reg[3], bytes_of({count}, 2), 2};
  if (!valid(out) || !valid(in)) return fault(KernelFault::InvalidAddr);
  std::vector<float> values = read_values(memory, in);
  for (float& v : values) v = gelu(v);
  write_values(memory, out, values);
  return KernelOutcome{KernelFault::None, call_cycles + 4 * std::uint64_t{count}};
}

// The partials lie back to back, with partial p's element i at p * count + i. Every addition is
// done in binary32, in partial order, and the result is rounded to binary16 once when written.
KernelOutcome reduce_kernel(const Registers& reg, TileMemory& memory) {
  std::uint32_t const partials = reg[5];
  std::uint32_t const count = reg[6];
  Range const out{reg[2], bytes_of({count}, 2), 2};
  Range const accumulator{reg[3], bytes_of({count}, 2), 2};
  Range const received{reg[4], bytes_of({count, partials}, 2), 2};
  if (!valid(out) || !valid(accumulator) || !valid(received)) return fault(KernelFault::InvalidAddr);
  std::vector<float> sum = read_values(memory, accumulator);
  std::vector<float> const more = read_values(memory, received);
  for (std::uint32_t p = 0; p < partials; ++p) {
    for (std::uint32_t i = 0; i < count; ++i) sum[i] += more[std::uint64_t{p} * count + i];
  }
  write_values(memory, out, sum);
  // One cycle per element per input; count 8 with 3 partials costs 16 + 8 * 4 = 48.
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{count} * (partials + 1)};
}

// Maps the name's target code to an order; only the Matrix target carries block sizes from the
// name.
std::optional<MatrixOrder> rearrange_target(const RearrangeKernel& k) {
  switch (k.target) {
    case 0:
      return MatrixOrder{Order::Left};
    case 1:
      return MatrixOrder{Order::TransposedRight};
    case 2:
      return MatrixOrder{Order::Matrix, k.row_block, k.column_block};
    default:
      return std::nullopt;
  }
}

KernelOutcome rearrange_kernel(const RearrangeKernel& k, const Registers& reg, TileMemory& memory) {
  std::uint32_t const lr = reg[4], pr = reg[5], target = reg[6], lc = reg[7], pc = reg[8];
  // Partial panels share one name with zero logical extents; the scalars carry the real ones.
  bool const logical_match =
      (k.logical_rows == lr && k.logical_columns == lc) || (k.logical_rows == 0 && k.logical_columns == 0);
  // The register scalars must agree with the name. The logical extent may not exceed the physical
  // one, since the logical values are copied into a physical grid.
  if (target != k.target || pr != k.physical_rows || pc != k.physical_columns || !logical_match || lr > pr || lc > pc) {
    return fault(KernelFault::InvalidOp);
  }
  std::optional<MatrixOrder> const order = rearrange_target(k);
  Range const out{reg[2], bytes_of({pr, pc}, 2), 2};
  Range const in{reg[3], bytes_of({lr, lc}, 2), 2};
  if (!valid(out) || !valid(in) || overlap(out, in)) return fault(KernelFault::InvalidAddr);
  // The input holds the logical rows and columns only; the padding of the output is zero.
  std::vector<std::uint16_t> const logical = read_halves(memory, in);
  // Zero-filled physical grid; logical row r is copied to the start of physical row r. With lc 5
  // and pc 16, element (2, 4) moves from 2 * 5 + 4 = 14 to 2 * 16 + 4 = 36.
  std::vector<std::uint16_t> values(std::uint64_t{pr} * pc, 0);
  for (std::uint64_t r = 0; r < lr; ++r) {
    for (std::uint64_t c = 0; c < lc; ++c) values[r * pc + c] = logical[r * lc + c];
  }
  // Runs of 16 halves give 32-byte Left panels, matching the binary16 GEMM layout.
  auto const stored = pack_order(values, *order, 16, 1, pr, pc, false);
  if (!stored) return fault(KernelFault::InvalidOp);
  write_halves(memory, out, *stored);
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{pr} * pc};
}

KernelOutcome unpack_kernel(const UnpackKernel& k, const Registers& reg, TileMemory& memory) {
  // The logical extents are only matched against the name; the copy itself covers the full
  // physical size.
  std::uint32_t const matrices = reg[4], lr = reg[5], pr = reg[6], lc = reg[7], pc = reg[8];
  if (lr != k.logical_rows || pr != k.physical_rows || lc != k.logical_columns || pc != k.physical_columns ||
      matrices == 0) {
    return fault(KernelFault::InvalidOp);
  }
  // Input and output have the same size: matrices * pr * pc halves.
  std::uint64_t const bytes = bytes_of({matrices, pr, pc}, 2);
  Range const out{reg[2], bytes, 2};
  Range const in{reg[3], bytes, 2};
  if (!valid(out) || !valid(in) || overlap(out, in)) return fault(KernelFault::InvalidAddr);
  // Source 0 stores all matrices folded into one tall Output-order matrix; any other source stores
  // TransposedLeft matrices one after another.
  bool const fold = k.source == 0;
  MatrixOrder const order{fold ? Order::Output : Order::TransposedLeft};
  // Elements move bit for bit.
  auto const values = unpack_order(read_halves(memory, in), order, 16, matrices, pr, pc, fold);
  if (!values) return fault(KernelFault::InvalidOp);
  write_halves(memory, out, *values);
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{matrices} * pr * pc};
}

KernelOutcome attention_kernel(const FlashAttentionKernel& k, const Registers& reg, TileMemory& memory) {
  std::uint32_t const m = k.matrices, q = k.query_rows, n = k.key_rows, d = k.query_dimension, v = k.value_dimension;
  // A zero dimension is rejected here rather than producing an empty softmax.
  if (m == 0 || q == 0 || n == 0 || d == 0 || v == 0) return fault(KernelFault::InvalidOp);
  Range const out{reg[2], bytes_of({m, q, v}, 4), 4};
  Range const query{reg[3], bytes_of({m, q, d}, 2), 2};
  Range const key{reg[4], bytes_of({m, n, d}, 2), 2};
  Range const value{reg[5], bytes_of({m, n, v}, 2), 2};
  if (!valid(out) || !valid(query) || !valid(key) || !valid(value) || overlap(out, query) || overlap(out, key) ||
      overlap(out, value)) {
    return fault(KernelFault::InvalidAddr);
  }
  std::vector<float> const qv = read_values(memory, query);
  std::vector<float> const kv = read_values(memory, key);
  std::vector<float> const vv = read_values(memory, value);
  // The scale comes from the name as raw binary32 bits.
  float const scale = std::bit_cast<float>(k.scale_bits);
  std::vector<float> result(std::uint64_t{m} * q * v, 0.0F);
  // Scratch row of scores, then probabilities, reused for each query row.
  std::vector<float> p(n);
  for (std::uint64_t b = 0; b < m; ++b) {
    for (std::uint64_t i = 0; i < q; ++i) {
      for (std::uint64_t j = 0; j < n; ++j) {
        float dot = 0.0F;
        // Dot product in binary32, summed in increasing e.
        for (std::uint64_t e = 0; e < d; ++e) dot += qv[(b * q + i) * d + e] * kv[(b * n + j) * d + e];
        p[j] = dot * scale;
      }
      // Subtracting the row maximum keeps exp from overflowing. The largest score maps to exp(0) =
      // 1, so the sum is at least 1 for finite scores.
      float maximum = -std::numeric_limits<float>::infinity();
      for (float s : p) {
        if (s > maximum) maximum = s;
      }
      // -0.0 is the additive identity in IEEE arithmetic, so the first addition yields the first
      // term exactly.
      float sum = -0.0F;
      for (float& s : p) {
        s = std::exp(s - maximum);
        sum += s;
      }
      for (std::uint64_t c = 0; c < v; ++c) {
        float acc = 0.0F;
        // Each probability is divided by the sum before it is multiplied, and this per-term order
        // fixes the rounding of the result.
        for (std::uint64_t j = 0; j < n; ++j) acc += (p[j] / sum) * vv[(b * n + j) * v + c];
        result[(b * q + i) * v + c] = acc;
      }
    }
  }
  write_values(memory, out, result);
  // With m 1, q 16, n 32 and d = v = 64, the cost is 16 * 32 * 128 / 16 = 4096, plus 16 gives
  // 4112.
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{m} * q * n * (d + v) / 16};
}

// The running-softmax state of one probability row lives in its 16 extra columns, as 32-bit words
// split over two binary16 slots each (low half first): word 0 the block's maximum scaled score,
// word 1 the sum of the block's rounded probabilities (both written by the softmax), word 2 the
// running maximum and word 3 the running sum over the blocks merged so far (written by the merge).
constexpr std::uint32_t block_maximum_word = 0, block_sum_word = 1, running_maximum_word = 2, running_sum_word = 3;

// Word w occupies the halves at key_columns + 2w (low) and + 2w + 1 (high) of the row. With
// key_columns 32, word 2 uses halves 36 and 37.
std::uint32_t state_word(const std::vector<std::uint16_t>& row_major, std::uint64_t row_start,
                         std::uint32_t key_columns, std::uint32_t word) {
  std::uint32_t const low = row_major[row_start + key_columns + 2 * word];
  std::uint32_t const high = row_major[row_start + key_columns + 2 * word + 1];
  return low | (high << 16);
}

// Stores a float's exact bits across the two halves, in the same split that state_word reads.
void set_state_word(std::vector<std::uint16_t>& row_major, std::uint64_t row_start, std::uint32_t key_columns,
                    std::uint32_t word, float value) {
  std::uint32_t const bits = std::bit_cast<std::uint32_t>(value);
  row_major[row_start + key_columns + 2 * word] = static_cast<std::uint16_t>(bits);
  row_major[row_start + key_columns + 2 * word + 1] = static_cast<std::uint16_t>(bits >> 16);
}

// A binary16 operand in Left order as row-major values, and the probabilities with their state
// words as row-major raw halves (the words are bit patterns, not binary16 values).
std::optional<std::vector<float>> read_left(const TileMemory& memory, const Range& range, std::uint32_t rows,
                                            std::uint32_t columns) {
  // Runs of 16 halves, the binary16 Left layout.
  return unpack_order(read_values(memory, range), {Order::Left}, 16, 1, rows, columns, false);
}

std::optional<std::vector<std::uint16_t>> read_left_halves(const TileMemory& memory, const Range& range,
                                                           std::uint32_t rows, std::uint32_t columns) {
  return unpack_order(read_halves(memory, range), {Order::Left}, 16, 1, rows, columns, false);
}

KernelOutcome softmax_kernel(const SoftmaxKernel& k, const Registers& reg, TileMemory& memory) {
  // The padded form reads its rows and used columns from r4 and r5; the unpadded form uses the
  // whole block from its name.
  std::uint32_t const rows = k.padded ? reg[4] : k.rows;
  std::uint32_t const used = k.padded ? reg[5] : k.key_columns;
  std::uint32_t const block = k.padded ? k.padded_key_columns : k.key_columns;
  // Capping `block` at sram_end keeps `block + 16` and the byte sizes below from overflowing 32
  // bits.
  if (rows == 0 || block == 0 || block % 16 != 0 || block > sram_end || used > block) {
    return fault(KernelFault::InvalidOp);
  }
  // Each probability row is the block's columns plus the 16 state columns.
  std::uint32_t const width = block + 16;
  Range const out{reg[2], bytes_of({rows, width}, 2), 2};
  Range const scores{reg[3], bytes_of({rows, block}, 2), 2};
  if (!valid(out) || !valid(scores) || overlap(out, scores)) return fault(KernelFault::InvalidAddr);
  auto const s = read_left(memory, scores, rows, block);
  auto probabilities = read_left_halves(memory, out, rows, width);  // keeps the merge's words of earlier blocks
  if (!s || !probabilities) return fault(KernelFault::InvalidOp);
  // For a head dimension of 64 the scale is 1 / 8 = 0.125, computed in binary32.
  float const scale = 1.0F / std::sqrt(static_cast<float>(k.head_dimension));
  std::vector<float> scaled(used);
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::uint64_t const in_row = r * block;
    std::uint64_t const out_row = r * width;
    float maximum = -std::numeric_limits<float>::infinity();
    // The maximum covers the used columns only; padding scores never affect it.
    for (std::uint32_t j = 0; j < used; ++j) {
      scaled[j] = (*s)[in_row + j] * scale;
      if (scaled[j] > maximum) maximum = scaled[j];
    }
    float sum = -0.0F;
    for (std::uint32_t j = 0; j < block; ++j) {
      // Each probability is rounded to binary16 before it is summed, so the block sum matches the
      // values the merge will see. Columns from `used` up to `block` are stored as 0.
      std::uint16_t const p = j < used ? to_binary16(std::exp(scaled[j] - maximum)) : std::uint16_t{0};
      (*probabilities)[out_row + j] = p;
      sum += from_binary16(p);
    }
    // Only words 0 and 1 are replaced; words 2 and 3 keep what the previous merge left in this
    // buffer.
    set_state_word(*probabilities, out_row, block, block_maximum_word, maximum);
    set_state_word(*probabilities, out_row, block, block_sum_word, sum);
  }
  auto const stored = pack_order(*probabilities, {Order::Left}, 16, 1, rows, width, false);
  write_halves(memory, out, *stored);
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{rows} * block * 4};
}

KernelOutcome merge_kernel(const MergeKernel& k, const Registers& reg, TileMemory& memory) {
  // r5 selects the first block (1) or a later one (0); any other value fails the check below.
  bool const initial = reg[5] != 0;
  std::uint32_t const rows = reg[7];
  std::uint32_t const v = k.value_dimension, dv = k.padded_value_dimension, block = k.key_block_columns;
  if (rows == 0 || v > dv || dv == 0 || dv % 16 != 0 || block == 0 || block % 16 != 0 || block > sram_end ||
      reg[5] > 1 || reg[6] > 1) {
    return fault(KernelFault::InvalidOp);
  }
  std::uint32_t const width = block + 16;
  // Binary32 row-major output and binary16 Left-order block result, both dv wide; the
  // probabilities carry 16 state columns past the block.
  Range const out{reg[2], bytes_of({rows, dv}, 4), 4};
  Range const result{reg[3], bytes_of({rows, dv}, 2), 2};
  Range const probability_range{reg[4], bytes_of({rows, width}, 2), 2};
  if (!valid(out) || !valid(result) || !valid(probability_range) || overlap(out, result) ||
      overlap(out, probability_range) || overlap(result, probability_range)) {
    return fault(KernelFault::InvalidAddr);
  }
  auto const block_result = read_left(memory, result, rows, dv);
  auto probabilities = read_left_halves(memory, probability_range, rows, width);
  if (!block_result || !probabilities) return fault(KernelFault::InvalidOp);
  // On the first block the old contents are ignored, but every column is rewritten below.
  std::vector<float> y = read_values(memory, out);
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::uint64_t const p_row = r * width;
    float const block_maximum = std::bit_cast<float>(state_word(*probabilities, p_row, block, block_maximum_word));
    float const block_sum = std::bit_cast<float>(state_word(*probabilities, p_row, block, block_sum_word));
    // The first block starts from an empty history: maximum -inf and sum 0, which makes old_scale
    // 0.
    float previous_maximum = -std::numeric_limits<float>::infinity();
    float previous_sum = 0.0F;
    if (!initial) {
      previous_maximum = std::bit_cast<float>(state_word(*probabilities, p_row, block, running_maximum_word));
      previous_sum = std::bit_cast<float>(state_word(*probabilities, p_row, block, running_sum_word));
    }
    float const maximum = std::max(previous_maximum, block_maximum);
    // Scale factors of the earlier blocks and of this one; a side with no scores contributes 0.
    float const old_scale = previous_sum > 0.0F ? std::exp(previous_maximum - maximum) : 0.0F;
    float const new_scale = block_sum > 0.0F ? std::exp(block_maximum - maximum) : 0.0F;
    float const sum = previous_sum * old_scale + block_sum * new_scale;
    // The output always holds the normalized result of the blocks merged so far.
    for (std::uint32_t c = 0; c < dv; ++c) {
      float value = 0.0F;
      if (c < v) {
        // y holds normalized values, so multiplying by previous_sum restores the unnormalized
        // accumulation before it is rescaled. For example, with y 0.5, previous_sum 4, old_scale
        // 0.5, a block value of 3, new_scale 1 and block_sum 2: sum = 2 + 2 = 4 and the value is
        // (1 + 3) / 4 = 1.
        float const earlier = initial ? 0.0F : y[r * dv + c] * previous_sum * old_scale;
        value = (earlier + (*block_result)[r * dv + c] * new_scale) / sum;
      }
      // Padding columns from v up to dv are stored as 0.
      y[r * dv + c] = value;
    }
    // Words 2 and 3 feed the next merge. The next block's softmax writes into this same buffer and
    // keeps them.
    set_state_word(*probabilities, p_row, block, running_maximum_word, maximum);
    set_state_word(*probabilities, p_row, block, running_sum_word, sum);
  }
  write_values(memory, out, y);
  // Written back in Left order, because the next softmax and merge read this buffer as Left order.
  auto const stored = pack_order(*probabilities, {Order::Left}, 16, 1, rows, width, false);
  write_halves(memory, probability_range, *stored);
  // Two cycles per output element, padding included.
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{rows} * dv * 2};
}

}  // namespace

// A symbol that does not parse fails with InvalidOp before any memory is touched.
KernelOutcome run_kernel(std::string_view symbol, const Registers& registers, TileMemory& memory) {
  std::optional<KernelName> const name = parse_kernel_name(symbol);
  if (!name) return fault(KernelFault::InvalidOp);
  // Dispatches on the parsed variant's alternative at compile time. The final branch passes every
  // alternative not matched above to merge_kernel.
  return std::visit(
      [&](const auto& kernel) -> KernelOutcome {
        using Kind = std::decay_t<decltype(kernel)>;
        if constexpr (std::is_same_v<Kind, GemmKernel>) {
          return gemm(kernel, registers, memory);
        } else if constexpr (std::is_same_v<Kind, GeluKernel>) {
          return gelu_kernel(registers, memory);
        } else if constexpr (std::is_same_v<Kind, ReduceKernel>) {
          return reduce_kernel(registers, memory);
        } else if constexpr (std::is_same_v<Kind, RearrangeKernel>) {
          return rearrange_kernel(kernel, registers, memory);
        } else if constexpr (std::is_same_v<Kind, UnpackKernel>) {
          return unpack_kernel(kernel, registers, memory);
        } else if constexpr (std::is_same_v<Kind, FlashAttentionKernel>) {
          return attention_kernel(kernel, registers, memory);
        } else if constexpr (std::is_same_v<Kind, SoftmaxKernel>) {
          return softmax_kernel(kernel, registers, memory);
        } else {
          return merge_kernel(kernel, registers, memory);
        }
      },
      *name);
}

}  // namespace txu_sim::kernels
