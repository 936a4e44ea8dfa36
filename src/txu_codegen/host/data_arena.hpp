// DataArena: the free SRAM ranges of one tile from which host data blocks and descriptors are
// allocated, best fit with ties to the lower address.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "txu_codegen/package/package_build_error.hpp"

namespace txu_codegen::host {

using AddressRange = std::pair<std::uint32_t, std::uint32_t>;  // [start, end)

class DataArena {
 public:
  explicit DataArena(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {}

  // A 4-aligned address of `size` free bytes; fails with "insufficient tile SRAM for {} host-data
  // bytes".
  std::expected<std::uint32_t, package::PackageBuildError> allocate(std::uint32_t size);

  // The free ranges: the caller's order until the first allocation, then ascending.
  const std::vector<AddressRange>& ranges() const { return ranges_; }

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace txu_codegen::host
