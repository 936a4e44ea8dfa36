/*
 * Tests the simulated tile kernels by calling each one by symbol name through run_kernel on a
 * FlatMemory that backs one tile's whole SRAM window. Each result is checked against a host
 * reference: BLAS sgemm for GEMM, double-precision formulas for GELU and attention, and float sums
 * rounded to binary16 for reduction. The store and load helpers move row-major matrices into and
 * out of the element order a kernel expects, using element_index. Each test writes its operands,
 * passes addresses and scalars in registers 2 onward, then checks the fault, sometimes the cycle
 * count, and the output. The fault tests also check that a rejected call writes nothing.
 */
#include "txu_sim/kernels/kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <cblas.h>
#include <gtest/gtest.h>

#include "txu_sim/kernels/binary16.hpp"
#include "txu_sim/kernels/element_order.hpp"

namespace txu_sim::kernels {
namespace {

// The whole SRAM window of one tile.
class FlatMemory : public TileMemory {
 public:
  // The buffer spans sram_base up to sram_end and starts zeroed, so elements that are never
  // written read back as 0; the padding checks below rely on this.
  FlatMemory() : bytes_(sram_end - sram_base, 0) {}
  // Addresses are absolute and are rebased by subtracting sram_base. The caller must keep address
  // plus size inside the window.
  void read(std::uint32_t address, std::span<std::uint8_t> out) const override {
    std::memcpy(out.data(), bytes_.data() + (address - sram_base), out.size());
  }
  void write(std::uint32_t address, std::span<const std::uint8_t> in) override {
    std::memcpy(bytes_.data() + (address - sram_base), in.data(), in.size());
  }

  // Returns the raw binary16 bits, so callers can compare bit patterns exactly.
  std::uint16_t f16(std::uint32_t address) const {
    std::uint16_t half = 0;
    std::memcpy(&half, bytes_.data() + (address - sram_base), 2);
    return half;
  }
  float f32(std::uint32_t address) const {
    float value = 0;
    std::memcpy(&value, bytes_.data() + (address - sram_base), 4);
    return value;
  }
  // With f32 false the value is rounded by to_binary16 before it is stored. Values from
  // random_values are already representable, so they are stored without change.
  void put(std::uint32_t address, float value, bool f32) {
    if (f32) {
      std::memcpy(bytes_.data() + (address - sram_base), &value, 4);
    } else {
      std::uint16_t const half = to_binary16(value);
      std::memcpy(bytes_.data() + (address - sram_base), &half, 2);
    }
  }
  // Reads back in the same format that put wrote with the same flag.
  float get(std::uint32_t address, bool f32) const { return f32 ? this->f32(address) : from_binary16(f16(address)); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Registers that are not listed stay zero. For example, {{2, kOut}} sets only r[2].
Registers registers(std::initializer_list<std::pair<int, std::uint32_t>> values) {
  Registers r{};
  for (auto [index, value] : values) r[index] = value;
  return r;
}

// Random values exactly representable in binary16.
std::vector<float> random_values(std::mt19937& random, std::size_t count) {
  // The round trip through binary16 leaves a float that can be stored as f16 exactly, so input
  // rounding never shows up in comparisons.
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::vector<float> values(count);
  for (float& v : values) v = from_binary16(to_binary16(normal(random)));
  return values;
}

// Stores a row-major rows x columns matrix at `address` in `order`.
void store(FlatMemory& memory, std::uint32_t address, const std::vector<float>& values, MatrixOrder order,
           std::uint32_t rows, std::uint32_t columns, bool f32) {
  // 32 / element is the number of elements per 32 bytes: 16 for f16 and 8 for f32. It is passed to
  // element_index as the group size.
  std::uint32_t const element = f32 ? 4 : 2;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      auto const index = element_index(order, 32 / element, rows, columns, r, c);
      // A failed ASSERT returns from this helper only; the calling test keeps running.
      ASSERT_TRUE(index);
      memory.put(address + static_cast<std::uint32_t>(*index) * element, values[r * columns + c], f32);
    }
  }
}

float load(const FlatMemory& memory, std::uint32_t address, MatrixOrder order, std::uint32_t rows,
           std::uint32_t columns, std::uint32_t r, std::uint32_t c, bool f32) {
  std::uint32_t const element = f32 ? 4 : 2;
  // The index is dereferenced without a check, so (r, c) must be a valid position for the given
  // order and shape.
  return memory.get(
      address + static_cast<std::uint32_t>(*element_index(order, 32 / element, rows, columns, r, c)) * element, f32);
}

// For example, (false, false, true, 64, 32, 16) gives
// "zelvor_gemm_f16_init_small_rows_interleaved_k64_c32_r16_r16". The row count appears twice.
std::string gemm_symbol(bool f32, bool accumulate, bool interleaved, std::uint32_t k, std::uint32_t c,
                        std::uint32_t rows) {
  return std::string("zelvor_gemm_") + (f32 ? "f32" : "f16") + (accumulate ? "_accumulate" : "_init") + "_small_rows" +
         (interleaved ? "_interleaved" : "") + "_k" + std::to_string(k) + "_c" + std::to_string(c) + "_r" +
         std::to_string(rows) + "_r" + std::to_string(rows);
}

constexpr std::uint32_t kOut = 0x60000, kLeft = 0x4D000, kRight = 0x70000, kRightInterleaved = 0x90000;

TEST(Gemm, MatchesBlasOnRandomOperandsInTheirOrders) {
  struct Case {
    bool f32;
    std::uint32_t rows, inner, columns;
    bool interleaved;
    int chain;  // init, then chain - 1 accumulates over further inner blocks
  };
  // The cases cover a single row, an odd row count, 128 rows, an interleaved right operand, chains
  // of 2 and 3 calls, and f32.
  Case const cases[] = {
      {false, 1, 16, 16, false, 1}, {false, 5, 64, 32, false, 1},  {false, 128, 64, 64, false, 1},
      {false, 48, 32, 16, true, 1}, {false, 64, 64, 64, false, 3}, {false, 1, 64, 48, true, 2},
      {true, 8, 8, 16, false, 1},   {true, 33, 64, 32, false, 2},
  };
  // A fixed seed makes the operands, and therefore any failure, reproducible.
  std::mt19937 random(11);
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.f32 ? "f32 " : "f16 ") << c.rows << "x" << c.inner << "x" << c.columns
                                    << " chain " << c.chain);
    FlatMemory memory;
    // f32 results are read back in Output order and f16 results in Left order.
    MatrixOrder const out_order{c.f32 ? Order::Output : Order::Left};
    std::uint32_t const right_address = c.interleaved ? kRightInterleaved : kRight;
    std::vector<float> reference(c.rows * c.columns, 0.0F);
    for (int step = 0; step < c.chain; ++step) {
      std::vector<float> const a = random_values(random, c.rows * c.inner);
      std::vector<float> const b = random_values(random, c.inner * c.columns);
      store(memory, kLeft, a, {Order::Left}, c.rows, c.inner, c.f32);
      // The right operand is stored in Matrix order with blocks of inner x 16.
      store(memory, right_address, b, {Order::Matrix, c.inner, 16}, c.inner, c.columns, c.f32);
      std::vector<float> product(c.rows * c.columns);
      // The BLAS product uses beta 0, so it is this step's product alone; accumulation into the
      // reference happens in the loop below.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(c.rows), int(c.columns), int(c.inner), 1.0F, a.data(),
                  int(c.inner), b.data(), int(c.columns), 0.0F, product.data(), int(c.columns));
      // step > 0 selects the accumulate symbol, so the first call initializes the output and later
      // calls add to it.
      auto const outcome = run_kernel(gemm_symbol(c.f32, step > 0, c.interleaved, c.inner, c.columns, c.rows),
                                      registers({{2, kOut}, {3, kLeft}, {4, right_address}}), memory);
      ASSERT_EQ(outcome.fault, KernelFault::None);
      // The expected cycle count is 16 plus one cycle per 64 multiply-adds. For 5x64x32 that is 16
      // + 10240 / 64 = 176.
      EXPECT_EQ(outcome.cycles, 16U + std::uint64_t{c.rows} * c.inner * c.columns / 64);
      for (std::size_t i = 0; i < reference.size(); ++i) {
        float const once = reference[i] + product[i];
        // The device rounds the old value plus this call's sum once.
        reference[i] = c.f32 ? once : from_binary16(to_binary16(once));
      }
      for (std::uint32_t r = 0; r < c.rows; ++r) {
        for (std::uint32_t col = 0; col < c.columns; ++col) {
          float const device = load(memory, kOut, out_order, c.rows, c.columns, r, col, c.f32);
          float const expected = reference[r * c.columns + col];
          // One binary16 step of the result (the BLAS library sums in another order).
          float const step_size = c.f32 ? 1e-5F * std::max(1.0F, std::fabs(expected))
                                        : std::ldexp(1.0F, std::ilogb(std::max(std::fabs(expected), 6.1e-5F)) - 10);
          ASSERT_LE(std::fabs(device - expected), step_size) << r << "," << col;
          reference[r * c.columns + col] = device;  // the next step accumulates onto the device's value
        }
      }
    }
  }
}

// Standard-load weights may lie in standard memory or in the interleaved memory that the
// placement hands to standard values above its interleaved ones; the product is the same.
TEST(Gemm, GemmSmokeProductIsExact) {
  // Left [64, 64] identity shifted by 7 rows; right entries from {-1, -0.5, 0, 0.5, 1}.
  std::uint32_t const n = 64;
  // n is the column count of the right operand and of the product.
  std::vector<float> left(64 * 64, 0.0F), right(64 * n);
  float const table[5] = {-1.0F, -0.5F, 0.0F, 0.5F, 1.0F};
  // Row t of left has a single 1 at column (t + 7) % 64, so product row t is right row (t + 7) %
  // 64. For example, row 60 of the product is right row 3. With only one nonzero term per sum, the
  // result is exact and can be compared with ASSERT_EQ.
  for (std::uint32_t t = 0; t < 64; ++t) left[t * 64 + (t + 7) % 64] = 1.0F;
  for (std::uint32_t k = 0; k < 64; ++k) {
    // Entry (k, j) is table[(j + 3k) % 5], so neighbouring rows hold different patterns and a
    // wrong row would be caught.
    for (std::uint32_t j = 0; j < n; ++j) right[k * n + j] = table[(j + 3 * k) % 5];
  }
  // Both addresses run the non-interleaved symbol. This shows that a standard-load right operand
  // placed in interleaved memory gives the same product.
  for (std::uint32_t const right_address : {kRight, kRightInterleaved}) {
    FlatMemory memory;
    store(memory, kLeft, left, {Order::Left}, 64, 64, false);
    store(memory, right_address, right, {Order::Matrix, 64, 16}, 64, n, false);
    ASSERT_EQ(run_kernel(gemm_symbol(false, false, false, 64, n, 64),
                         registers({{2, kOut}, {3, kLeft}, {4, right_address}}), memory)
                  .fault,
              KernelFault::None)
        << right_address;
    for (std::uint32_t t = 0; t < 64; ++t) {
      for (std::uint32_t j = 0; j < n; ++j) {
        // The expected value is right[(t + 7) % 64][j], written out through the table formula.
        ASSERT_EQ(load(memory, kOut, {Order::Left}, 64, n, t, j, false), table[(j + 3 * ((t + 7) % 64)) % 5]);
      }
    }
  }
}

TEST(Gemm, FaultsOnBadOperands) {
  struct Case {
    const char* label;
    std::string symbol;
    Registers regs;
    KernelFault fault;
  };
  // A valid 64x32x16 symbol. Each case below changes one register or the name so that exactly one
  // check fails.
  std::string const standard = gemm_symbol(false, false, false, 64, 32, 16);
  std::string const interleaved = gemm_symbol(false, false, true, 64, 32, 16);
  // kLeft + 64 places the output inside the left operand. 0x4B000 lies below the window.
  // 0xFFFFFFF0 is an address whose size would wrap a 32-bit sum. kOut + 1 is misaligned. Inner
  // size 24 is not a whole group. The last two names are not GEMM symbols this path accepts.
  Case const cases[] = {
      {"interleaved right in standard memory", interleaved, registers({{2, kOut}, {3, kLeft}, {4, kRight}}),
       KernelFault::InvalidAddr},
      {"output overlaps left", standard, registers({{2, kLeft + 64}, {3, kLeft}, {4, kRight}}),
       KernelFault::InvalidAddr},
      {"left below SRAM", standard, registers({{2, kOut}, {3, 0x4B000}, {4, kRight}}), KernelFault::InvalidAddr},
      {"output past SRAM", standard, registers({{2, 0xE7F00}, {3, kLeft}, {4, kRight}}), KernelFault::InvalidAddr},
      {"output above the address space's SRAM", standard, registers({{2, 0xFFFFFFF0}, {3, kLeft}, {4, kRight}}),
       KernelFault::InvalidAddr},
      {"misaligned", standard, registers({{2, kOut + 1}, {3, kLeft}, {4, kRight}}), KernelFault::InvalidAddr},
      {"inner not a group", gemm_symbol(false, false, false, 24, 32, 16),
       registers({{2, kOut}, {3, kLeft}, {4, kRight}}), KernelFault::InvalidOp},
      {"f8", "zelvor_gemm_f8_init", registers({{2, kOut}, {3, kLeft}, {4, kRight}}), KernelFault::InvalidOp},
      {"add", "zelvor_add_f16", registers({{2, kOut}, {3, kLeft}, {4, kRight}}), KernelFault::InvalidOp},
  };
  for (Case const& c : cases) {
    FlatMemory memory;
    // A marker of 3.0 at kOut detects any write made by a call that faults.
    memory.put(kOut, 3.0F, false);
    auto const outcome = run_kernel(c.symbol, c.regs, memory);
    EXPECT_EQ(outcome.fault, c.fault) << c.label;
    EXPECT_EQ(memory.get(kOut, false), 3.0F) << c.label;  // nothing written
  }
}

TEST(Gelu, MatchesTheFloatReference) {
  FlatMemory memory;
  // The inputs include zero, large positive and negative values, and fractions that are exact in
  // binary16.
  std::vector<float> const inputs = {0.0F, 20.0F, -20.0F, 1.0F, -0.5F, 3.25F, -2.75F, 0.125F};
  for (std::size_t i = 0; i < inputs.size(); ++i) memory.put(kLeft + 2 * i, inputs[i], false);
  // Register 4 holds the element count, 8.
  auto const outcome = run_kernel("zelvor_gelu_tanh_approx_f16", registers({{2, kOut}, {3, kLeft}, {4, 8}}), memory);
  ASSERT_EQ(outcome.fault, KernelFault::None);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    double const x = inputs[i];
    double const y = 0.5 * x * (1 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x)));
    // Within one binary16 step of the exact value.
    EXPECT_NEAR(memory.get(kOut + 2 * i, false), y, std::max(std::fabs(y), 6.1e-5) / 1024) << x;
  }
  // Input -20 at index 2 gives a negative result too small for binary16, so the kernel must keep
  // the sign bit.
  EXPECT_TRUE(std::signbit(memory.get(kOut + 4, false)));
}

TEST(Reduction, AddsPartialsInOrderAndRoundsOnce) {
  FlatMemory memory;
  std::mt19937 random(3);
  std::uint32_t const count = 24, partials = 3;
  std::vector<float> const acc = random_values(random, count);
  std::vector<float> const more = random_values(random, count * partials);
  for (std::uint32_t i = 0; i < count; ++i) memory.put(kLeft + 2 * i, acc[i], false);
  // Partial p of element i lies at kRight + 2 * (p * count + i), so the partials are stored one
  // after another.
  for (std::uint32_t i = 0; i < count * partials; ++i) memory.put(kRight + 2 * i, more[i], false);
  auto const outcome = run_kernel("zelvor_reduce_sum_f16",
                                  registers({{2, kOut}, {3, kLeft}, {4, kRight}, {5, partials}, {6, count}}), memory);
  ASSERT_EQ(outcome.fault, KernelFault::None);
  for (std::uint32_t i = 0; i < count; ++i) {
    float sum = acc[i];
    // The float sum runs in the order acc, then partials 0, 1 and 2, and is rounded to binary16
    // only once at the end; the bit comparison checks that single rounding.
    for (std::uint32_t p = 0; p < partials; ++p) sum += more[p * count + i];
    EXPECT_EQ(memory.f16(kOut + 2 * i), to_binary16(sum)) << i;
  }
}

TEST(Attention, SizesBeyondSixtyFourBitsFault) {
  FlatMemory memory;
  // Every operand size of this name is a multiple of 2^64 bytes: wrapped, each would be 0.
  auto const outcome =
      run_kernel("zelvor_flash_attention_online_f16_m2147483648_q2147483648_k2147483648_d8_v4_3e000000",
                 registers({{2, kOut}, {3, kLeft}, {4, kRight}, {5, kRightInterleaved}}), memory);
  // The kernel must reject these sizes rather than accept the wrapped zero sizes.
  EXPECT_EQ(outcome.fault, KernelFault::InvalidAddr);
}

TEST(Rearrange, IntoEveryTargetThenUnpackReturnsTheInput) {
  std::mt19937 random(5);
  // Row-major 40 x 30 into a 64 x 32 panel of each target order; the padding is zero.
  struct Case {
    std::string symbol;
    MatrixOrder order;
    std::uint32_t target;
  };
  // The o0, o1 and o2 names pair with targets 0, 1 and 2 and with the Left, TransposedRight and
  // 64x16 Matrix orders used to read the result.
  Case const cases[] = {
      {"zelvor_rearrange_row_major_to_amp_f16_o0_r40_p64_c30_p32", {Order::Left}, 0},
      {"zelvor_rearrange_row_major_to_amp_f16_o1_r0_p64_c0_p32", {Order::TransposedRight}, 1},
      {"zelvor_rearrange_row_major_to_amp_f16_o2_r40_p64_c30_p32_b64x16", {Order::Matrix, 64, 16}, 2},
  };
  for (Case const& c : cases) {
    FlatMemory memory;
    std::vector<float> const input = random_values(random, 40 * 30);  // the logical rows only
    for (std::uint32_t i = 0; i < input.size(); ++i) memory.put(kLeft + 2 * i, input[i], false);
    // Register 4 holds the rows (40), 5 the padded rows (64), 6 the target, 7 the columns (30) and
    // 8 the padded columns (32).
    auto const outcome = run_kernel(
        c.symbol, registers({{2, kOut}, {3, kLeft}, {4, 40}, {5, 64}, {6, c.target}, {7, 30}, {8, 32}}), memory);
    ASSERT_EQ(outcome.fault, KernelFault::None) << c.symbol;
    for (std::uint32_t r = 0; r < 64; ++r) {
      for (std::uint32_t col = 0; col < 32; ++col) {
        // Every position outside the 40 x 30 input must read as zero in the 64 x 32 panel.
        float const expected = r < 40 && col < 30 ? input[r * 30 + col] : 0.0F;
        ASSERT_EQ(load(memory, kOut, c.order, 64, 32, r, col, false), expected) << c.symbol << " " << r << "," << col;
      }
    }
  }
  // Left order of X is TransposedLeft order of X transposed: unpacking it gives X transposed exactly.
  FlatMemory memory;
  // A full 64 x 32 input, so there is no padding in this round trip.
  std::vector<float> const input = random_values(random, 64 * 32);
  for (std::uint32_t i = 0; i < input.size(); ++i) memory.put(kLeft + 2 * i, input[i], false);
  ASSERT_EQ(run_kernel("zelvor_rearrange_row_major_to_amp_f16_o0_r64_p64_c32_p32",
                       registers({{2, kOut}, {3, kLeft}, {4, 64}, {5, 64}, {6, 0}, {7, 32}, {8, 32}}), memory)
                .fault,
            KernelFault::None);
  // The result is written to kRight as 32 x 64 row-major. Register 4 carries the matrix count, 1
  // here, as in the Unpack test.
  ASSERT_EQ(run_kernel("zelvor_unpack_amp_to_row_major_f16_o1_r32_p32_c64_p64",
                       registers({{2, kRight}, {3, kOut}, {4, 1}, {5, 32}, {6, 32}, {7, 64}, {8, 64}}), memory)
                .fault,
            KernelFault::None);
  for (std::uint32_t r = 0; r < 64; ++r) {
    for (std::uint32_t col = 0; col < 32; ++col)
      ASSERT_EQ(memory.get(kRight + 2 * (col * 64 + r), false), input[r * 32 + col]);
  }
}

TEST(Unpack, FromOutputOrderFoldsMatricesIntoRows) {
  std::mt19937 random(9);
  FlatMemory memory;
  // Three 8 x 32 matrices are stored as one 24 x 32 matrix in Output order.
  std::uint32_t const matrices = 3, rows = 8, columns = 32;
  std::vector<float> const values = random_values(random, matrices * rows * columns);
  store(memory, kLeft, values, {Order::Output}, matrices * rows, columns, false);
  ASSERT_EQ(
      run_kernel("zelvor_unpack_amp_to_row_major_f16_o0_r5_p8_c30_p32",
                 registers({{2, kOut}, {3, kLeft}, {4, matrices}, {5, 5}, {6, rows}, {7, 30}, {8, columns}}), memory)
          .fault,
      KernelFault::None);
  // The output at kOut must equal the row-major input element for element, across all 768 values.
  for (std::uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(memory.get(kOut + 2 * i, false), values[i]);
  // Scalars that disagree with the name fault without writing.
  EXPECT_EQ(
      run_kernel("zelvor_unpack_amp_to_row_major_f16_o0_r5_p8_c30_p32",
                 registers({{2, kOut}, {3, kLeft}, {4, matrices}, {5, 6}, {6, rows}, {7, 30}, {8, columns}}), memory)
          .fault,
      KernelFault::InvalidOp);
}

// m is the batch count, q the number of queries, n the number of keys, d the key width and v the
// value width.
TEST(Attention, FlashAttentionMatchesDoublePrecision) {
  std::mt19937 random(13);
  FlatMemory memory;
  std::uint32_t const m = 2, q = 16, n = 64, d = 16, v = 32;
  std::vector<float> const qs = random_values(random, m * q * d);
  std::vector<float> const ks = random_values(random, m * n * d);
  std::vector<float> const vs = random_values(random, m * n * v);
  // Q, K and V are stored row-major. The output is read as f32 row-major at out.
  std::uint32_t const query = 0x4D000, key = 0x50000, value = 0x54000, out = 0x60000;
  store(memory, query, qs, {Order::RowMajor}, m * q, d, false);
  store(memory, key, ks, {Order::RowMajor}, m * n, d, false);
  store(memory, value, vs, {Order::RowMajor}, m * n, v, false);
  auto const outcome = run_kernel("zelvor_flash_attention_online_f16_m2_q16_k64_d16_v32_3e800000",
                                  registers({{2, out}, {3, query}, {4, key}, {5, value}}), memory);
  ASSERT_EQ(outcome.fault, KernelFault::None);
  for (std::uint32_t b = 0; b < m; ++b) {
    for (std::uint32_t i = 0; i < q; ++i) {
      std::vector<double> s(n);
      double mx = -INFINITY, sum = 0;
      for (std::uint32_t j = 0; j < n; ++j) {
        double dot = 0;
        for (std::uint32_t e = 0; e < d; ++e) dot += double(qs[(b * q + i) * d + e]) * ks[(b * n + j) * d + e];
        // The reference scales scores by 0.25, which is 1 / sqrt(d) for d = 16.
        s[j] = dot * 0.25;
        mx = std::max(mx, s[j]);
      }
      // Subtracting the row maximum before exp keeps every term at most 1. s is overwritten with
      // the exponentials while sum collects them.
      for (double& x : s) sum += x = std::exp(x - mx);
      for (std::uint32_t c = 0; c < v; ++c) {
        double expected = 0;
        for (std::uint32_t j = 0; j < n; ++j) expected += s[j] / sum * vs[(b * n + j) * v + c];
        // Output element (b, i, c) lies at out + 4 * ((b * q + i) * v + c), and must be within
        // 1e-5 of the double reference.
        ASSERT_NEAR(memory.f32(out + 4 * ((b * q + i) * v + c)), expected, 1e-5) << b << " " << i << " " << c;
      }
    }
  }
}

// The blocked attention program of one tile: per key block a score GEMM, the softmax, a
// probability-times-value GEMM and the merge, over 150 keys in blocks of 64 (64, 64, 22).
TEST(Attention, BlockedSoftmaxAndMergeMatchTheReference) {
  std::mt19937 random(17);
  // The query and key width d = 40 is padded to dq = 48, and the value width v = 24 is padded to
  // dv = 32. Keys are taken in blocks of kbr = 64.
  std::uint32_t const rows = 20, d = 40, dq = 48, keys = 150, kbr = 64, v = 24, dv = 32;
  std::vector<float> const q = random_values(random, rows * d);
  std::vector<float> const k = random_values(random, keys * d);
  std::vector<float> const val = random_values(random, keys * v);
  std::uint32_t const qa = 0x4D000, ka = 0x50000, va = 0x52000, sa = 0x54000, pa = 0x56000, ba = 0x5A000;
  std::uint32_t const ya = 0x60000;
  FlatMemory memory;
  // The padding columns are zero, so they add nothing to the dot products.
  std::vector<float> padded_q(rows * dq, 0.0F);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t e = 0; e < d; ++e) padded_q[r * dq + e] = q[r * d + e];
  }
  store(memory, qa, padded_q, {Order::Left}, rows, dq, false);
  // The block offsets are 0, 64 and 128, and n is 64, 64 and 22.
  for (std::uint32_t off = 0, block = 0; off < keys; off += kbr, ++block) {
    std::uint32_t const n = std::min(kbr, keys - off);
    // Fresh zeroed blocks each time, so rows past n hold zeros and never hold the previous block's
    // keys or values.
    std::vector<float> key_block(kbr * dq, 0.0F), value_block(kbr * dv, 0.0F);
    for (std::uint32_t j = 0; j < n; ++j) {
      for (std::uint32_t e = 0; e < d; ++e) key_block[j * dq + e] = k[(off + j) * d + e];
      for (std::uint32_t c = 0; c < v; ++c) value_block[j * dv + c] = val[(off + j) * v + c];
    }
    // Keys are stored in TransposedRight order, so the score GEMM at sa is Q times K transposed,
    // rows x 64.
    store(memory, ka, key_block, {Order::TransposedRight}, kbr, dq, false);
    store(memory, va, value_block, {Order::Matrix, kbr, 16}, kbr, dv, false);
    // At off = 128, 128 + 64 >= 150, so the third block is both not initial and last.
    bool const initial = off == 0, last = off + kbr >= keys;
    ASSERT_EQ(
        run_kernel(gemm_symbol(false, false, false, dq, kbr, rows), registers({{2, sa}, {3, qa}, {4, ka}}), memory)
            .fault,
        KernelFault::None);
    // Full blocks use the unpadded softmax, whose name carries the rows and key columns.
    std::string const softmax =
        n == kbr ? "zelvor_attention_softmax_q20_k64_d40_f16" : "zelvor_attention_softmax_d40_p64_f16";
    // Register 4 holds the rows and register 5 the valid key count (22 in the last block).
    ASSERT_EQ(run_kernel(softmax, registers({{2, pa}, {3, sa}, {4, rows}, {5, n}}), memory).fault, KernelFault::None);
    // Probabilities times values go to ba as rows x 32. Padded probability columns must be zero
    // for this to be correct.
    ASSERT_EQ(
        run_kernel(gemm_symbol(false, false, false, kbr, dv, rows), registers({{2, ba}, {3, pa}, {4, va}}), memory)
            .fault,
        KernelFault::None);
    // The merge takes the block result at ba and the probabilities at pa, together with the
    // initial and last flags and the row count, and updates the f32 output at ya.
    ASSERT_EQ(run_kernel("zelvor_attention_merge_v24_p32_k64_f16",
                         registers({{2, ya}, {3, ba}, {4, pa}, {5, initial}, {6, last}, {7, rows}}), memory)
                  .fault,
              KernelFault::None);
  }
  // The scale uses the unpadded width 40.
  double const scale = 1.0 / std::sqrt(40.0);
  double worst = 0;
  for (std::uint32_t i = 0; i < rows; ++i) {
    std::vector<double> s(keys);
    double mx = -INFINITY, sum = 0;
    for (std::uint32_t j = 0; j < keys; ++j) {
      double dot = 0;
      for (std::uint32_t e = 0; e < d; ++e) dot += double(q[i * d + e]) * k[j * d + e];
      s[j] = dot * scale;
      mx = std::max(mx, s[j]);
    }
    for (double& x : s) sum += x = std::exp(x - mx);
    for (std::uint32_t c = 0; c < dv; ++c) {
      double expected = 0;
      // Padded value columns 24 to 31 must come out as zero.
      if (c < v) {
        for (std::uint32_t j = 0; j < keys; ++j) expected += s[j] / sum * val[j * v + c];
      }
      double const error = std::fabs(memory.f32(ya + 4 * (i * dv + c)) - expected);
      worst = std::max(worst, error);
      // Scores, probabilities and block results pass through binary16.
      ASSERT_LE(error, 1.5e-3) << i << " " << c;
    }
  }
  // The worst error is reported as a test property, so the tolerance margin can be seen.
  RecordProperty("maximum_absolute_error", std::to_string(worst));
}

TEST(Binary16, RoundsToNearestEvenAndRoundTrips) {
  // Every one of the 65536 patterns is checked. Non-NaN patterns, including ±0, subnormals and
  // infinities, must round-trip exactly. NaN only has to stay NaN.
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    auto const half = static_cast<std::uint16_t>(h);
    float const f = from_binary16(half);
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(from_binary16(to_binary16(f))));
      continue;
    }
    ASSERT_EQ(to_binary16(f), half) << h;
  }
  struct Case {
    float value;
    std::uint16_t half;
  };
  // 65520 lies halfway between 65504 and the first value past the largest finite one, so it rounds
  // to infinity. 4.4703484e-8 is three quarters of the smallest subnormal, so it rounds up to that
  // subnormal.
  Case const cases[] = {
      {1.0001F, 0x3C00},        {1.00048828125F, 0x3C00},  // halfway to the next: even stays
      {1.00146484375F, 0x3C02},                            // halfway above an odd fraction: up
      {65504.0F, 0x7BFF},       {65520.0F, 0x7C00},       {1e9F, 0x7C00},
      {-0.0F, 0x8000},          {5.9604645e-8F, 0x0001},  {2.9802322e-8F, 0x0000},  // half the smallest: even
      {4.4703484e-8F, 0x0001},  {6.1035156e-5F, 0x0400},  {-INFINITY, 0xFC00},
  };
  for (Case const& c : cases) EXPECT_EQ(to_binary16(c.value), c.half) << c.value;
}

}  // namespace
}  // namespace txu_sim::kernels
