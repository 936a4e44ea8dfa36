// The GEMM plan constraint reader. All numbers are read before any keyword, and the orientation
// keyword is judged before the memory keyword.
#include "brakkel/gemm_plan_constraint_parser.hpp"

#include "zelvor/try.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace brakkel {
namespace {

using txu_codegen::mid::GemmOrientation;
using txu_codegen::mid::GemmPlanConstraint;
using txu_codegen::mid::LocalOperandStaging;
using txu_codegen::mid::ReductionStaging;
using txu_codegen::mid::layout::MemoryClass;
using Kind = GemmPlanConstraintError::Kind;

// Always returns at least one piece: n separators give n+1 pieces. An empty text, adjacent
// separators or a trailing separator give empty pieces, so "4xx2" splits into "4", "" and "2".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto const at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Errors outside number parsing carry no IntegerParseError, so message() uses the fixed text for
// their kind.
GemmPlanConstraintError failure(Kind kind) { return GemmPlanConstraintError{kind, std::nullopt}; }
// Keeps the parse error so message() can forward its own text.
GemmPlanConstraintError number_failure(IntegerParseError error) { return GemmPlanConstraintError{Kind::Number, error}; }

// Reads the pieces of an "AxBx..." grid as 16-bit numbers, then checks their count.
std::expected<std::vector<std::uint16_t>, GemmPlanConstraintError> read_grid(std::string_view text, std::size_t count,
                                                                             Kind wrong_count) {
  // Every piece is parsed before the count is checked. "4X8X2" has no lowercase x and stays one
  // piece, so it reports the digit error rather than a wrong grid size. Zero pieces pass here and
  // are rejected by the caller.
  std::vector<std::uint16_t> values;
  for (std::string_view const piece : split(text, 'x')) {
    auto value = parse_decimal_as<std::uint16_t>(piece);
    if (!value) return std::unexpected(number_failure(value.error()));
    values.push_back(*value);
  }
  if (values.size() != count) return std::unexpected(failure(wrong_count));
  return values;
}

}  // namespace

std::string GemmPlanConstraintError::message() const {
  switch (kind) {
    case Kind::FieldCount:
      return "expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL";
    case Kind::Number:
      // A Number error built without detail has an empty message.
      return number ? number->message() : std::string();
    case Kind::GemmGrid:
      return "GEMM grid must be ROWSxCOLUMNSxINNER";
    case Kind::ResultGrid:
      return "result grid must be ROWSxCOLUMNS";
    case Kind::ZeroPartition:
      return "GEMM and result grid partitions must be nonzero";
    case Kind::ZeroOutputColumnBlock:
      return "GEMM output column block must be nonzero";
    case Kind::Orientation:
      return "orientation must be normal or swapped";
    case Kind::Memory:
      return "memory must be standard or interleaved";
    case Kind::Reduction:
      return "reduction must be complete or streamed";
    case Kind::LocalStaging:
      return "local staging must be direct or match-remote";
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

// Checks run in a fixed order and the first failure is returned: field count, GEMM grid, result
// grid, zero partitions, column block, operation number, then the orientation, memory, reduction
// and local staging keywords.
std::expected<GemmPlanConstraint, GemmPlanConstraintError> parse_gemm_plan_constraint(std::string_view text) {
  std::vector<std::string_view> const fields = split(text, ':');
  // An empty text splits into one field and a trailing colon makes nine, so both fail here.
  if (fields.size() != 8) return std::unexpected(failure(Kind::FieldCount));

  ZELVOR_TRY_ASSIGN(auto grid, read_grid(fields[1], 3, Kind::GemmGrid));
  ZELVOR_TRY_ASSIGN(auto result_grid, read_grid(fields[2], 2, Kind::ResultGrid));
  auto const has_zero = [](const std::vector<std::uint16_t>& values) {
    return std::ranges::find(values, std::uint16_t{0}) != values.end();
  };
  // Runs only after both grids have the right count, so "4x0x2" with a good result grid reports
  // ZeroPartition.
  if (has_zero(grid) || has_zero(result_grid)) {
    return std::unexpected(failure(Kind::ZeroPartition));
  }
  auto output_column_block = parse_decimal_as<std::uint32_t>(fields[3]);
  if (!output_column_block) return std::unexpected(number_failure(output_column_block.error()));
  if (*output_column_block == 0) return std::unexpected(failure(Kind::ZeroOutputColumnBlock));
  // The operation is read after the column block, so "x:...:0:..." reports the zero block rather
  // than the bad operation.
  auto source_operation = parse_decimal_as<std::uint32_t>(fields[0]);
  if (!source_operation) return std::unexpected(number_failure(source_operation.error()));

  // Keywords match exactly and case-sensitively. The orientation in field 5 is judged before the
  // memory class in field 4, so "Standard:NORMAL" reports the orientation.
  GemmOrientation orientation{};
  if (fields[5] == "normal") {
    orientation = GemmOrientation::Normal;
  } else if (fields[5] == "swapped") {
    orientation = GemmOrientation::Swapped;
  } else {
    return std::unexpected(failure(Kind::Orientation));
  }
  MemoryClass memory{};
  if (fields[4] == "standard") {
    memory = MemoryClass::Txu21Standard;
  } else if (fields[4] == "interleaved") {
    memory = MemoryClass::Txu21Interleaved;
  } else {
    return std::unexpected(failure(Kind::Memory));
  }
  ReductionStaging reduction{};
  if (fields[6] == "complete") {
    reduction = ReductionStaging::Complete;
  } else if (fields[6] == "streamed") {
    reduction = ReductionStaging::Streamed;
  } else {
    return std::unexpected(failure(Kind::Reduction));
  }
  LocalOperandStaging local{};
  if (fields[7] == "direct") {
    local = LocalOperandStaging::Direct;
  } else if (fields[7] == "match-remote") {
    local = LocalOperandStaging::MatchRemote;
  } else {
    return std::unexpected(failure(Kind::LocalStaging));
  }

  // The GEMM grid gives rows, columns and inner partitions in that order; the result grid gives
  // rows, then columns.
  return GemmPlanConstraint{
      .source_operation = *source_operation,
      .orientation = orientation,
      .row_partitions = grid[0],
      .column_partitions = grid[1],
      .inner_partitions = grid[2],
      .result_row_partitions = result_grid[0],
      .result_column_partitions = result_grid[1],
      .output_column_block = *output_column_block,
      .weight_memory_class = memory,
      .reduction_staging = reduction,
      .local_weight_staging = local,
  };
}

}  // namespace brakkel
