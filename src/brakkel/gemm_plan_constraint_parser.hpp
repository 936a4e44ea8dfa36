// Reads one `--gemm-plan-constraint` value, "OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL",
// into a GEMM plan constraint. Only the form is checked; the compiler judges whether it fits.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "brakkel/decimal.hpp"
#include "txu_codegen/mid/gemm_plan_constraint.hpp"

namespace brakkel {

struct GemmPlanConstraintError {
  enum class Kind {
    FieldCount,
    Number,  // a number field did not read; `number` holds why
    GemmGrid,
    ResultGrid,
    ZeroPartition,
    ZeroOutputColumnBlock,
    Orientation,
    Memory,
    Reduction,
    LocalStaging,
  };
  Kind kind;
  std::optional<IntegerParseError> number;

  std::string message() const;
};

std::expected<txu_codegen::mid::GemmPlanConstraint, GemmPlanConstraintError> parse_gemm_plan_constraint(
    std::string_view text);

}  // namespace brakkel
