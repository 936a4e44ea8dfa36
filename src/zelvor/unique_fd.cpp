// Closing of owned descriptors.
#include "zelvor/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace zelvor {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  // The descriptor is gone after close even when it reports an error, so it is never retried.
  if (::close(std::exchange(fd_, -1)) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace zelvor
