// Operations of a repeat body and the finished region.
#include "txu_codegen/graph/region_builder.hpp"

#include <cassert>
#include <utility>

#include "txu_codegen/graph/internal/scope.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::graph {

// Only the arguments start out available, so body operations can read just arguments and earlier
// body results; the counters are held by reference and must outlive the builder.
RegionBuilder::RegionBuilder(std::vector<ValueId> arguments, std::vector<TensorShape> argument_shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : arguments_(std::move(arguments)), next_operation_(next_operation), next_value_(next_value) {
  // Shapes pair with arguments by position, so both vectors need the same length.
  assert(arguments_.size() == argument_shapes.size());
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    available_values_.insert(arguments_[i]);
    shapes_.emplace(arguments_[i], std::move(argument_shapes[i]));
  }
}

// Default options, so neither side is transposed.
std::expected<ValueId, GraphError> RegionBuilder::gemm(ValueId left, ValueId right) {
  return internal::inferred_result({available_values_, shapes_, operations_, next_operation_, next_value_},
                                   Gemm{GemmOptions{}}, {left, right});
}

std::expected<ValueId, GraphError> RegionBuilder::gelu(ValueId x) {
  return internal::inferred_result({available_values_, shapes_, operations_, next_operation_, next_value_}, Gelu{},
                                   {x});
}

// Yields are checked against body values only, and the check returns before any member is moved.
std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
  ZELVOR_TRY(internal::validate_inputs(available_values_, yields));
  return Region{std::move(arguments_), std::move(operations_), std::move(yields), std::move(shapes_)};
}

}  // namespace txu_codegen::graph
