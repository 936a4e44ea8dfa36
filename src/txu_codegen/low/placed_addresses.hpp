// The tile address of every placed block value, as the final placement records them.
#pragma once

#include <cstdint>
#include <map>

#include "txu_codegen/low/graph/ids.hpp"

namespace txu_codegen::low {

using PlacedAddresses = std::map<graph::BlockValueId, std::uint32_t>;

}  // namespace txu_codegen::low
