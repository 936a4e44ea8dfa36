// The ordered key of one generated device kernel, derived from a kernel run: a GEMM with its
// precision, weight load, blocking, mode and rows; a flash attention with its shape; an attention
// softmax or merge stage; a rearrangement into, or an unpack out of, a matrix-unit order.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>

#include "txu_codegen/internal/variant_record.hpp"
#include "txu_codegen/low/call/attention_shape.hpp"
#include "txu_codegen/low/call/kernel_abi_error.hpp"
#include "txu_codegen/low/graph/kernel_run.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"

namespace txu_codegen::kernel::specialization {

// The element order a row-major tensor is rearranged into. Device defines print `value()`.
struct RearrangeTarget {
  enum class Kind : std::uint8_t { AmpLeft = 0, AmpTransposedRight = 1, BlockMajor = 2 };
  Kind kind = Kind::AmpLeft;
  std::uint16_t row_block = 0;     // BlockMajor only
  std::uint16_t column_block = 0;  // BlockMajor only

  static constexpr RearrangeTarget amp_left() { return {Kind::AmpLeft, 0, 0}; }
  static constexpr RearrangeTarget amp_transposed_right() { return {Kind::AmpTransposedRight, 0, 0}; }
  static constexpr RearrangeTarget block_major(std::uint16_t row_block, std::uint16_t column_block) {
    return {Kind::BlockMajor, row_block, column_block};
  }
  constexpr std::uint32_t value() const { return static_cast<std::uint32_t>(kind); }

  friend constexpr auto operator<=>(const RearrangeTarget&, const RearrangeTarget&) = default;
};

// The matrix-unit order a tensor is unpacked from into row-major order; printed as its value.
enum class UnpackSource : std::uint8_t { AmpOutput = 0, AmpTransposedLeft = 1 };

void debug_format(std::string& out, const RearrangeTarget& target);
void debug_format(std::string& out, UnpackSource source);

namespace kernel_specialization {

struct Gemm {
  mid::layout::Precision precision;
  mid::operators::GemmWeightLoad weight_load = mid::operators::GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  mid::operators::GemmKernelMode mode = mid::operators::GemmKernelMode::Initialize;
  std::uint32_t rows = 0;
  friend constexpr auto operator<=>(const Gemm&, const Gemm&) = default;
};

struct FlashAttention {
  low::call::AttentionKernelShape shape;
  friend constexpr auto operator<=>(const FlashAttention&, const FlashAttention&) = default;
};

struct AttentionSoftmax {
  std::uint32_t head_dimension = 0;
  std::uint32_t key_columns = 0;
  std::uint32_t padded_key_columns = 0;
  std::uint32_t rows = 0;
  friend constexpr auto operator<=>(const AttentionSoftmax&, const AttentionSoftmax&) = default;
};

struct AttentionMerge {
  std::uint32_t value_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  std::uint32_t key_block_columns = 0;
  std::uint32_t rows = 0;
  friend constexpr auto operator<=>(const AttentionMerge&, const AttentionMerge&) = default;
};

// The extents describe the matrix-unit or block-major side: the output of a rearrangement.
struct Rearrange {
  RearrangeTarget target;
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;
  friend constexpr auto operator<=>(const Rearrange&, const Rearrange&) = default;
};

// The extents describe the matrix-unit side: the input of an unpack.
struct Unpack {
  UnpackSource source = UnpackSource::AmpOutput;
  std::uint32_t logical_rows = 0;
  std::uint32_t physical_rows = 0;
  std::uint32_t logical_columns = 0;
  std::uint32_t physical_columns = 0;
  friend constexpr auto operator<=>(const Unpack&, const Unpack&) = default;
};

void debug_format(std::string& out, const Gemm& key);
void debug_format(std::string& out, const FlashAttention& key);
void debug_format(std::string& out, const AttentionSoftmax& key);
void debug_format(std::string& out, const AttentionMerge& key);
void debug_format(std::string& out, const Rearrange& key);
void debug_format(std::string& out, const Unpack& key);

}  // namespace kernel_specialization

// Ordered by variant in declaration order, then field by field.
struct KernelSpecialization
    : internal::VariantRecord<kernel_specialization::Gemm, kernel_specialization::FlashAttention,
                              kernel_specialization::AttentionSoftmax, kernel_specialization::AttentionMerge,
                              kernel_specialization::Rearrange, kernel_specialization::Unpack> {
  using Gemm = kernel_specialization::Gemm;
  using FlashAttention = kernel_specialization::FlashAttention;
  using AttentionSoftmax = kernel_specialization::AttentionSoftmax;
  using AttentionMerge = kernel_specialization::AttentionMerge;
  using Rearrange = kernel_specialization::Rearrange;
  using Unpack = kernel_specialization::Unpack;

  using VariantRecord::VariantRecord;

  // The generated kernel `run` needs. MissingGemmRows when a GEMM or attention-stage output has no
  // row axis or a row count of 0 or beyond 32 bits; RequirementMismatch for a run of a family or
  // rearrangement without a generated kernel; the errors of the attention shape.
  static std::expected<KernelSpecialization, low::call::KernelAbiError> from_run(const low::graph::KernelRun& run);

  friend bool operator==(const KernelSpecialization&, const KernelSpecialization&) = default;
  friend auto operator<=>(const KernelSpecialization& a, const KernelSpecialization& b) { return a.value <=> b.value; }
};

void debug_format(std::string& out, const KernelSpecialization& key);

}  // namespace txu_codegen::kernel::specialization
