// Repeat expansion helpers: the in-place proof of carried values and the storage a body needs of
// the elements of one value sequence.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::low::expand::repeat {

// Whether the body's `yielded` value is written over `argument`: it is the argument, or the output
// of an in-place kernel whose overwritten input can alias it in turn.
bool value_can_alias(mid::MidValueId yielded, mid::MidValueId argument, std::span<const mid::MidOperation> body);

// The (alignment, tail bytes) the body's top-level operations need of `argument`'s storage.
std::pair<std::uint32_t, std::uint32_t> body_storage_requirement(mid::MidValueId argument,
                                                                 std::span<const mid::MidOperation> body);

}  // namespace txu_codegen::low::expand::repeat
