// The full memory fence that orders host memory shared with the device against the mark handshakes.
#pragma once

namespace txu_driver::internal {

void full_memory_fence();

}  // namespace txu_driver::internal
