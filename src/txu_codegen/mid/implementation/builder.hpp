// The builder of operator implementation programs: records primitives (materializations, views,
// kernel runs, partial-sum reductions) into a mid-level program under construction, and builds
// the GEMM and attention forms of operators on them.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/operator/dispatch.hpp"
#include "txu_codegen/mid/operator/kernel_spec.hpp"
#include "txu_codegen/mid/operator/mid_operator.hpp"
#include "txu_codegen/mid/operator/requirements.hpp"
#include "txu_codegen/mid/primitive.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::mid::implementation {

class Builder {
 public:
  // Appends an operator input: a value of this type (source 0, its own storage root, tile offset 0)
  // and an unnamed, non-parameter program input holding it.
  MidValueId add_input(layout::TensorType type);

  // Appends one primitive operation with a new output value of type `output`; returns the value.
  MidValueId emit(std::vector<MidValueId> inputs, layout::TensorType output, primitive::Primitive step);

  // The value in type `target`: the value itself when the offsets are all zero (or absent) and it
  // already has the target type, or one that differs only in what does not move data (same
  // precision, element order and memory class, and the same distribution); otherwise a new
  // `Materialize` of the part starting at `offsets`.
  MidValueId materialize(MidValueId value, const layout::TensorType& target, std::vector<std::uint32_t> offsets,
                         bool direct);

  // Records one kernel run. Without windows every input gets an empty one; an accumulator is
  // appended after the inputs and the output aliases it.
  MidValueId compute(std::vector<MidValueId> inputs, layout::TensorType output, operators::TileKernelSpec kernel,
                     std::optional<primitive::Contraction> contraction, std::optional<MidValueId> accumulator,
                     std::vector<primitive::OperandWindow> windows);

  // A blocked GEMM with the operands in values 0 and 1 (output-stationary or parallel reduction);
  // nothing when it cannot be built for these types. The dispatch must be `BlockedGemm` with an
  // inner block of at least 1, the operands must have two axes or more and `requirements` one entry
  // per operand.
  std::optional<MidValueId> gemm(const operators::OperatorDispatch& dispatch, const operators::MidOperator::Gemm& gemm,
                                 const operators::StorageRequirements& requirements, const layout::TensorType& output);

  // Attention over the query, key and value in values 0, 1 and 2, walking the keys in blocks of
  // `key_block_rows` (every block final when `materialized`); nothing when it cannot be built.
  std::optional<MidValueId> attention(const layout::TensorType& output, const operators::TileKernelSpec& query_key,
                                      const operators::TileKernelSpec& probability_value, std::uint32_t key_block_rows,
                                      std::uint32_t padded_query_dimension, std::uint32_t padded_value_dimension,
                                      bool materialized);

  // Redistributes a key or value operand of three axes [H, R, W] over the tiles of `target`: the
  // batch entries next to each other, then column groups of 16 elements, then row groups of
  // `column_block` rows. Nothing on 16-bit overflows or a tiling that does not name one of the
  // three axes. `column_block` and H must not be 0.
  std::optional<MidValueId> prepare_attention_operand(MidValueId value, const layout::TensorType& target,
                                                      std::uint32_t column_block);

  const layout::TensorType& type(MidValueId value) const { return program_.value(value).tensor_type; }
  const MidProgram& program() const { return program_; }
  MidProgram& program() { return program_; }

 private:
  std::optional<MidValueId> output_stationary_gemm(const operators::OperatorDispatch::BlockedGemm& dispatch,
                                                   const operators::MidOperator::Gemm& gemm,
                                                   const operators::StorageRequirements& requirements,
                                                   const layout::TensorType& output);
  std::optional<MidValueId> parallel_reduction_gemm(const operators::OperatorDispatch& dispatch,
                                                    const operators::MidOperator::Gemm& gemm,
                                                    const operators::StorageRequirements& requirements,
                                                    const layout::TensorType& output);

  MidProgram program_;
};

}  // namespace txu_codegen::mid::implementation
