// Blocking every signal on the calling thread before device work.
#include <pthread.h>

#include <cerrno>
#include <csignal>

#include "txu_driver/device.hpp"

namespace txu_driver {

DriverResult<> block_device_interrupt_signals() {
  sigset_t all;
  if (sigfillset(&all) != 0)
    return std::unexpected(DriverError::Io{.operation = "block device interrupt signals", .os_error = errno});
  if (const int error = pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
    return std::unexpected(DriverError::Io{.operation = "block device interrupt signals", .os_error = error});
  }
  return {};
}

}  // namespace txu_driver
