// Resolution of the planned finalists.
#include "txu_codegen/mid/lower_finalists.hpp"

#include "txu_codegen/mid/implementation/resolve.hpp"

namespace txu_codegen::mid {

std::expected<std::vector<MidProgram>, LoweringError> resolve_finalists(std::vector<MidProgram> planned) {
  std::vector<MidProgram> resolved;
  resolved.reserve(planned.size());
  // Results keep the input order.
  for (const MidProgram& program : planned) {
    std::optional<MidProgram> result = implementation::resolve(program);
    // The first failure drops every program resolved so far.
    if (!result) return std::unexpected(LoweringError::InvalidImplementation{});
    resolved.push_back(std::move(*result));
  }
  return resolved;
}

}  // namespace txu_codegen::mid
