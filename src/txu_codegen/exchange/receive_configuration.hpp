// The receive configuration of an exchange phase: per tile how many destination entries of the
// phase name it and its preset receive address, which a lone point-to-point receive uses instead
// of an address in its row.
#pragma once

#include <cstdint>
#include <vector>

namespace txu_codegen::exchange {

struct ReceiveConfiguration {
  std::vector<std::uint64_t> receive_counts;    // per tile: destination entries of the phase naming it
  std::vector<std::uint32_t> preset_addresses;  // per tile: its preset receive address, 0 for none

  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};

}  // namespace txu_codegen::exchange
