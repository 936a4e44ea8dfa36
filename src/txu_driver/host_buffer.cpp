// Pinned host buffers as pre-faulted anonymous mappings.
#include "txu_driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <utility>

namespace txu_driver {

DriverResult<HostBuffer> HostBuffer::create(std::size_t length) {
  // MAP_POPULATE pre-faults the pages at creation. On Linux, a length of 0 makes mmap fail with
  // EINVAL, which surfaces as the Io error.
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapped == MAP_FAILED)
    return std::unexpected(DriverError::Io{.operation = "allocate pinned host buffer", .os_error = errno});
  return HostBuffer(static_cast<std::uint8_t*>(mapped), length);
}

// The source is left null with length 0, so its destructor unmaps nothing.
HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  // Without this check a self-move would release the mapping and then keep the dangling pointer.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

// Safe to call twice, since the second call sees null; the result of munmap is ignored.
void HostBuffer::release() {
  if (data_ != nullptr) ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
}

}  // namespace txu_driver
