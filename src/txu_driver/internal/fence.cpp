// A sequentially consistent fence. The thread sanitizer cannot model fences and g++ warns about
// them under it; the fence orders memory against a device, which no sanitizer sees anyway.
#include "txu_driver/internal/fence.hpp"

#include <atomic>

#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

namespace txu_driver::internal {

void full_memory_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace txu_driver::internal
