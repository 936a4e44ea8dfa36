// Resolution with the operator implementation builder.
#include "txu_codegen/mid/implementation/resolve.hpp"

#include "txu_codegen/mid/implementation/implement.hpp"
#include "txu_codegen/mid/implementation/internal/resolve_with.hpp"

namespace txu_codegen::mid::implementation {

// Passes `implement` as the builder to the shared resolution routine, so an operator that keeps no
// implementation of its own is built for its resolved types. The tests reach the same routine with
// a counting fake instead.
std::optional<MidProgram> resolve(const MidProgram& program) { return internal::resolve_with(program, implement); }

std::optional<std::vector<MidOperation>> resolve_region(std::span<const MidOperation> operations,
                                                        std::vector<MidValue>& values,
                                                        std::span<const MidValueId> region_outputs) {
  // The region form runs the same routine with the same builder, and `values` grows in place.
  return internal::resolve_region_with(operations, values, region_outputs, implement);
}

}  // namespace txu_codegen::mid::implementation
