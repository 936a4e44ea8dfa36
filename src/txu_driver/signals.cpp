// Blocking every signal on the calling thread before device work.
#include <pthread.h>

#include <cerrno>
#include <csignal>

#include "txu_driver/device.hpp"

namespace txu_driver {

DriverResult<> block_device_interrupt_signals() {
  sigset_t all;
  if (sigfillset(&all) != 0) return std::unexpected(DriverError::io("block device interrupt signals", errno));
  if (const int error = pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
    return std::unexpected(DriverError::io("block device interrupt signals", error));
  }
  return {};
}

}  // namespace txu_driver
