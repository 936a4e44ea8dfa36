// Kernel dispatch by name, operand checks and the numerics of each family.
#include "txu_sim/kernels/kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "txu_sim/kernels/binary16.hpp"
#include "txu_sim/kernels/element_order.hpp"
#include "txu_sim/kernels/kernel_name.hpp"

namespace txu_sim::kernels {
namespace {

constexpr std::uint64_t call_cycles = 16;

KernelOutcome fault(KernelFault kind) { return KernelOutcome{kind, 0}; }

// An operand: a byte range that must lie in SRAM, aligned to its element size.
struct Range {
  std::uint32_t address;
  std::uint64_t bytes;
  std::uint32_t element;
};

bool valid(const Range& r) {
  return r.address >= sram_base && std::uint64_t{r.address} + r.bytes <= sram_end && r.address % r.element == 0;
}

bool overlap(const Range& a, const Range& b) {
  return a.bytes != 0 && b.bytes != 0 && a.address < b.address + b.bytes && b.address < a.address + a.bytes;
}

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

// Rounds each value once to the element type and writes them.
void write_values(TileMemory& memory, const Range& r, const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * r.element);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t const word = r.element == 2 ? to_binary16(values[i]) : std::bit_cast<std::uint32_t>(values[i]);
    for (std::uint32_t b = 0; b < r.element; ++b) bytes[i * r.element + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  memory.write(r.address, bytes);
}

// Reads an operand stored in `order` into a row-major matrix of rows x columns per matrix, for
// `matrices` matrices stored one after the other (or folded into the rows for `fold`).
std::optional<std::vector<float>> unpack_order(const std::vector<float>& stored, MatrixOrder order, std::uint32_t g,
                                               std::uint32_t matrices, std::uint32_t rows, std::uint32_t columns,
                                               bool fold) {
  std::vector<float> out(stored.size());
  std::uint64_t const per = std::uint64_t{rows} * columns;
  for (std::uint32_t m = 0; m < matrices; ++m) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        std::optional<std::uint64_t> index =
            fold ? element_index(order, g, matrices * rows, columns, m * rows + r, c)
                 : element_index(order, g, rows, columns, r, c);
        if (!index) return std::nullopt;
        out[m * per + std::uint64_t{r} * columns + c] = stored[(fold ? 0 : m * per) + *index];
      }
    }
  }
  return out;
}

std::optional<std::vector<float>> pack_order(const std::vector<float>& row_major, MatrixOrder order, std::uint32_t g,
                                             std::uint32_t matrices, std::uint32_t rows, std::uint32_t columns,
                                             bool fold) {
  std::vector<float> out(row_major.size());
  std::uint64_t const per = std::uint64_t{rows} * columns;
  for (std::uint32_t m = 0; m < matrices; ++m) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        std::optional<std::uint64_t> index =
            fold ? element_index(order, g, matrices * rows, columns, m * rows + r, c)
                 : element_index(order, g, rows, columns, r, c);
        if (!index) return std::nullopt;
        out[(fold ? 0 : m * per) + *index] = row_major[m * per + std::uint64_t{r} * columns + c];
      }
    }
  }
  return out;
}

KernelOutcome gemm(const GemmKernel& k, const Registers& reg, TileMemory& memory) {
  std::uint32_t const element = k.f32 ? 4 : 2;
  std::uint32_t const g = 32 / element;
  std::uint32_t const rows = k.rows();
  if (rows == 0 || k.inner == 0 || k.columns == 0 || k.inner % g != 0 || k.columns % 16 != 0) {
    return fault(KernelFault::InvalidOp);
  }
  Range const out{reg[2], std::uint64_t{rows} * k.columns * element, element};
  Range const left{reg[3], std::uint64_t{rows} * k.inner * element, element};
  Range const right{reg[4], std::uint64_t{k.inner} * k.columns * element, element};
  if (!valid(out) || !valid(left) || !valid(right) || overlap(out, left)) return fault(KernelFault::InvalidAddr);
  bool const right_interleaved = right.address >= interleaved_base;
  bool const right_standard = right.address + right.bytes <= interleaved_base;
  if (k.interleaved ? !right_interleaved : !right_standard) return fault(KernelFault::InvalidAddr);

  MatrixOrder const left_order{Order::Left};
  MatrixOrder const right_order{Order::Matrix, k.inner, 16};
  MatrixOrder const out_order{k.f32 ? Order::Output : Order::Left};
  auto const a = unpack_order(read_values(memory, left), left_order, g, 1, rows, k.inner, false);
  auto const b = unpack_order(read_values(memory, right), right_order, g, 1, k.inner, k.columns, false);
  if (!a || !b) return fault(KernelFault::InvalidOp);
  std::vector<float> product(std::uint64_t{rows} * k.columns, 0.0F);
  std::optional<std::vector<float>> old;
  if (k.accumulate) old = unpack_order(read_values(memory, out), out_order, g, 1, rows, k.columns, false);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < k.columns; ++c) {
      float sum = 0.0F;
      for (std::uint32_t i = 0; i < k.inner; ++i) sum += (*a)[std::uint64_t{r} * k.inner + i] * (*b)[std::uint64_t{i} * k.columns + c];
      std::uint64_t const at = std::uint64_t{r} * k.columns + c;
      product[at] = k.accumulate ? (*old)[at] + sum : sum;
    }
  }
  auto const stored = pack_order(product, out_order, g, 1, rows, k.columns, false);
  if (!stored) return fault(KernelFault::InvalidOp);
  write_values(memory, out, *stored);
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{rows} * k.inner * k.columns / 64};
}

float gelu(float x) {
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

KernelOutcome gelu_kernel(const Registers& reg, TileMemory& memory) {
  std::uint32_t const count = reg[4];
  Range const out{reg[2], std::uint64_t{count} * 2, 2};
  Range const in{reg[3], std::uint64_t{count} * 2, 2};
  if (!valid(out) || !valid(in)) return fault(KernelFault::InvalidAddr);
  std::vector<float> values = read_values(memory, in);
  for (float& v : values) v = gelu(v);
  write_values(memory, out, values);
  return KernelOutcome{KernelFault::None, call_cycles + 4 * std::uint64_t{count}};
}

KernelOutcome reduce_kernel(const Registers& reg, TileMemory& memory) {
  std::uint32_t const partials = reg[5];
  std::uint32_t const count = reg[6];
  Range const out{reg[2], std::uint64_t{count} * 2, 2};
  Range const accumulator{reg[3], std::uint64_t{count} * 2, 2};
  Range const received{reg[4], std::uint64_t{count} * partials * 2, 2};
  if (!valid(out) || !valid(accumulator) || !valid(received)) return fault(KernelFault::InvalidAddr);
  std::vector<float> sum = read_values(memory, accumulator);
  std::vector<float> const more = read_values(memory, received);
  for (std::uint32_t p = 0; p < partials; ++p) {
    for (std::uint32_t i = 0; i < count; ++i) sum[i] += more[std::uint64_t{p} * count + i];
  }
  write_values(memory, out, sum);
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{count} * (partials + 1)};
}

std::optional<MatrixOrder> rearrange_target(const RearrangeKernel& k) {
  switch (k.target) {
    case 0: return MatrixOrder{Order::Left};
    case 1: return MatrixOrder{Order::TransposedRight};
    case 2: return MatrixOrder{Order::Matrix, k.row_block, k.column_block};
    default: return std::nullopt;
  }
}

KernelOutcome rearrange_kernel(const RearrangeKernel& k, const Registers& reg, TileMemory& memory) {
  std::uint32_t const lr = reg[4], pr = reg[5], target = reg[6], lc = reg[7], pc = reg[8];
  // Partial panels share one name with zero logical extents; the scalars carry the real ones.
  bool const logical_match = (k.logical_rows == lr && k.logical_columns == lc) ||
                             (k.logical_rows == 0 && k.logical_columns == 0);
  if (target != k.target || pr != k.physical_rows || pc != k.physical_columns || !logical_match || lr > pr || lc > pc) {
    return fault(KernelFault::InvalidOp);
  }
  std::optional<MatrixOrder> const order = rearrange_target(k);
  std::uint64_t const bytes = std::uint64_t{pr} * pc * 2;
  Range const out{reg[2], bytes, 2};
  Range const in{reg[3], bytes, 2};
  if (!valid(out) || !valid(in)) return fault(KernelFault::InvalidAddr);
  std::vector<float> values = read_values(memory, in);
  for (std::uint32_t r = 0; r < pr; ++r) {
    for (std::uint32_t c = 0; c < pc; ++c) {
      if (r >= lr || c >= lc) values[std::uint64_t{r} * pc + c] = 0.0F;
    }
  }
  auto const stored = pack_order(values, *order, 16, 1, pr, pc, false);
  if (!stored) return fault(KernelFault::InvalidOp);
  write_values(memory, out, *stored);
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{pr} * pc};
}

KernelOutcome unpack_kernel(const UnpackKernel& k, const Registers& reg, TileMemory& memory) {
  std::uint32_t const matrices = reg[4], lr = reg[5], pr = reg[6], lc = reg[7], pc = reg[8];
  if (lr != k.logical_rows || pr != k.physical_rows || lc != k.logical_columns || pc != k.physical_columns ||
      matrices == 0) {
    return fault(KernelFault::InvalidOp);
  }
  std::uint64_t const bytes = std::uint64_t{matrices} * pr * pc * 2;
  Range const out{reg[2], bytes, 2};
  Range const in{reg[3], bytes, 2};
  if (!valid(out) || !valid(in) || overlap(out, in)) return fault(KernelFault::InvalidAddr);
  bool const fold = k.source == 0;
  MatrixOrder const order{fold ? Order::Output : Order::TransposedLeft};
  // Binary16 values pass through exactly: widening and rounding back restores every bit pattern
  // but NaN payload signalling bits, which the device's copies keep as well as quiet NaNs.
  auto const values = unpack_order(read_values(memory, in), order, 16, matrices, pr, pc, fold);
  if (!values) return fault(KernelFault::InvalidOp);
  write_values(memory, out, *values);
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{matrices} * pr * pc};
}

KernelOutcome attention_kernel(const FlashAttentionKernel& k, const Registers& reg, TileMemory& memory) {
  std::uint32_t const m = k.matrices, q = k.query_rows, n = k.key_rows, d = k.query_dimension, v = k.value_dimension;
  if (m == 0 || q == 0 || n == 0 || d == 0 || v == 0) return fault(KernelFault::InvalidOp);
  Range const out{reg[2], std::uint64_t{m} * q * v * 4, 4};
  Range const query{reg[3], std::uint64_t{m} * q * d * 2, 2};
  Range const key{reg[4], std::uint64_t{m} * n * d * 2, 2};
  Range const value{reg[5], std::uint64_t{m} * n * v * 2, 2};
  if (!valid(out) || !valid(query) || !valid(key) || !valid(value) || overlap(out, query) || overlap(out, key) ||
      overlap(out, value)) {
    return fault(KernelFault::InvalidAddr);
  }
  auto const qs = unpack_order(read_values(memory, query), {Order::Left}, 16, m, q, d, true);
  auto const ks = unpack_order(read_values(memory, key), {Order::TransposedRight}, 16, m, n, d, false);
  auto const vs = unpack_order(read_values(memory, value), {Order::Matrix, 64, 16}, 16, m, n, v, false);
  if (!qs || !ks || !vs) return fault(KernelFault::InvalidOp);
  float const scale = std::bit_cast<float>(k.scale_bits);
  std::vector<float> result(std::uint64_t{m} * q * v, 0.0F);
  std::vector<float> p(n);
  for (std::uint64_t b = 0; b < m; ++b) {
    for (std::uint64_t i = 0; i < q; ++i) {
      for (std::uint64_t j = 0; j < n; ++j) {
        float dot = 0.0F;
        for (std::uint64_t e = 0; e < d; ++e) dot += (*qs)[(b * q + i) * d + e] * (*ks)[(b * n + j) * d + e];
        p[j] = dot * scale;
      }
      float maximum = -std::numeric_limits<float>::infinity();
      for (float s : p) {
        if (s > maximum) maximum = s;
      }
      float sum = -0.0F;
      for (float& s : p) {
        s = std::exp(s - maximum);
        sum += s;
      }
      for (std::uint64_t c = 0; c < v; ++c) {
        float acc = 0.0F;
        for (std::uint64_t j = 0; j < n; ++j) acc += (p[j] / sum) * (*vs)[(b * n + j) * v + c];
        result[(b * q + i) * v + c] = acc;
      }
    }
  }
  write_values(memory, out, result);
  return KernelOutcome{KernelFault::None, call_cycles + std::uint64_t{m} * q * n * (d + v) / 16};
}

}  // namespace

KernelOutcome run_kernel(std::string_view symbol, const Registers& registers, TileMemory& memory) {
  std::optional<KernelName> const name = parse_kernel_name(symbol);
  if (!name) return fault(KernelFault::InvalidOp);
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
        } else {
          // The softmax and merge stages are not emulated yet.
          return fault(KernelFault::InvalidOp);
        }
      },
      *name);
}

}  // namespace txu_sim::kernels
