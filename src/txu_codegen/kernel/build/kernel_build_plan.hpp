// The kernel build plan of one program: which device sources are compiled with which defines, in
// which order, and the device symbol under which every generated kernel is called.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "txu_codegen/kernel/specialization/kernel_inventory.hpp"
#include "txu_codegen/kernel/specialization/kernel_specialization.hpp"
#include "txu_codegen/low/call/kernel_abi_error.hpp"
#include "txu_codegen/low/graph/kernel_run.hpp"
#include "txu_codegen/low/low_program.hpp"

namespace txu_codegen::kernel::build {

// One device compilation.
struct KernelCompilation {
  std::string source;                  // device source file name, relative to the device source folder
  std::string name;                    // labels the compilation in log events
  std::vector<std::string> arguments;  // an optional optimisation flag, then the -D defines
  std::vector<std::string> symbols;    // the device symbols the object defines and the linker keeps

  bool operator==(const KernelCompilation&) const = default;
};

void debug_format(std::string& out, const KernelCompilation& compilation);

// A kernel run resolved to a device call.
struct KernelCall {
  std::string symbol;
  std::vector<std::uint32_t> scalars;

  bool operator==(const KernelCall&) const = default;
};

struct KernelBuildPlan {
  std::vector<KernelCompilation> compilations;  // compile order
  std::map<specialization::KernelSpecialization, std::string> specialized_symbols;

  // Collects the inventory of every tile's work list in tile order, then expands it.
  static std::expected<KernelBuildPlan, low::call::KernelAbiError> from_program(const low::LowProgram& program);

  // GEMM chunks, GeLU, reduction, unpacks, rearrangements, worker support, flash attention, then
  // softmax and merge stages. RequirementMismatch when the attention kernels hold another key.
  static std::expected<KernelBuildPlan, low::call::KernelAbiError> from_inventory(
      const specialization::KernelInventory& inventory);

  // Adds the compilation and the map entries of one chunk of one or two ascending row counts of
  // a GEMM group; an F8F143 group has no generated kernel and adds nothing.
  void add_gemm(const specialization::GemmGroup& group, std::span<const std::uint32_t> rows);

  // Appends the "worker_call.S" compilation that gives the tasklet of `vertex` the worker entry
  // `worker_symbol`, passing the argument registers in the given order.
  void add_worker_wrapper(std::string name, std::string worker_symbol, std::string_view vertex,
                          std::span<const std::uint32_t> registers);

  // The device symbol and scalar arguments of `run`. Never changes the plan.
  std::expected<KernelCall, low::call::KernelAbiError> call(const low::graph::KernelRun& run) const;

  // Every symbol of every compilation, in plan order.
  std::vector<std::string> retained_symbols() const;

  bool operator==(const KernelBuildPlan&) const = default;
};

void debug_format(std::string& out, const KernelBuildPlan& plan);

// The texts the plan writes for a single-precision scale: the shortest decimal that reads back to
// the same value, without exponent or ".0" (0.125 gives "0.125", 1.0 gives "1"), and its bits as
// eight lower-case hexadecimal digits.
std::string scale_decimal(std::uint32_t bits);
std::string scale_hex(std::uint32_t bits);
// The bits of 1 / sqrt(head dimension), each step rounded to single precision.
std::uint32_t inverse_sqrt_bits(std::uint32_t head_dimension);

}  // namespace txu_codegen::kernel::build
