// Host time of the simulated device's kernels per call: a binary16 GEMM block (128 rows, inner 64,
// 64 output columns, as the row-split GEMMs run it), GeLU over 8192 elements and the unpack of a
// 2 x 64 x 64 output-order shard.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "txu_sim/kernels/kernels.hpp"

namespace {

using txu_sim::kernels::Registers;

// A tile memory backed by one byte vector covering sram_base up to sram_end. read and write
// subtract sram_base from the absolute address, so every access must lie inside that range.
class FlatMemory : public txu_sim::kernels::TileMemory {
 public:
  FlatMemory() : bytes_(txu_sim::kernels::sram_end - txu_sim::kernels::sram_base, 0) {
    // Every even byte stays zero and every odd byte cycles through 0x30 to 0x36, so the kernels
    // read nonzero data. For example, i = 0 sets byte 1 to 0x30, and i = 2 sets byte 3 to 0x32.
    for (std::size_t i = 0; i < bytes_.size(); i += 2) bytes_[i + 1] = static_cast<std::uint8_t>(0x30 + i % 7);
  }
  void read(std::uint32_t address, std::span<std::uint8_t> out) const override {
    std::memcpy(out.data(), bytes_.data() + (address - txu_sim::kernels::sram_base), out.size());
  }
  void write(std::uint32_t address, std::span<const std::uint8_t> in) override {
    std::memcpy(bytes_.data() + (address - txu_sim::kernels::sram_base), in.data(), in.size());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// One memory serves every iteration, so each call sees whatever the previous call wrote. items is
// the work of one call, which makes the reported rate a per-second figure of that work.
void run(benchmark::State& state, const char* symbol, Registers registers, std::int64_t items) {
  FlatMemory memory;
  for (auto _ : state) {
    auto outcome = txu_sim::kernels::run_kernel(symbol, registers, memory);
    // A fault marks the whole benchmark as skipped instead of timing a run that stopped early.
    if (outcome.fault != txu_sim::kernels::KernelFault::None) state.SkipWithError("kernel fault");
    benchmark::DoNotOptimize(outcome);
  }
  // For the GEMM block this is 128 * 64 * 64 = 524288 multiply-adds per iteration.
  state.SetItemsProcessed(state.iterations() * items);
}

void BM_GemmBlock(benchmark::State& state) {
  // All registers start at zero, and only the ones the kernel is given are set.
  Registers r{};
  r[2] = 0x60000;
  r[3] = 0x4D000;
  r[4] = 0x70000;
  run(state, "zelvor_gemm_f16_accumulate_small_rows_k64_c64_r128_r128", r, 128 * 64 * 64);  // multiply-adds
}
BENCHMARK(BM_GemmBlock);

void BM_Gelu(benchmark::State& state) {
  Registers r{};
  r[2] = 0x60000;
  r[3] = 0x4D000;
  r[4] = 8192;
  run(state, "zelvor_gelu_tanh_approx_f16", r, 8192);
}
BENCHMARK(BM_Gelu);

void BM_UnpackOutputOrder(benchmark::State& state) {
  Registers r{};
  r[2] = 0x60000;
  r[3] = 0x4D000;
  r[4] = 2;
  r[5] = 64;
  r[6] = 64;
  r[7] = 64;
  r[8] = 64;
  run(state, "zelvor_unpack_amp_to_row_major_f16_o0_r64_p64_c64_p64", r, 2 * 64 * 64);
}
BENCHMARK(BM_UnpackOutputOrder);

}  // namespace
