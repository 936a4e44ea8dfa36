// Derived values of the application records.
#include "txu_package/application.hpp"

#include <algorithm>

#include "zelvor/integer.hpp"

namespace txu_package {

std::uint64_t Binding::host_size() const {
  std::uint64_t size = 0;
  for (const RegionSlice& slice : slices) size = std::max(size, zelvor::saturating_add(slice.offset, slice.size));
  return size;
}

}  // namespace txu_package
