// A pinned host buffer: one anonymous, private, read-write mapping, pre-faulted when it is
// created and unmapped when it is dropped. The device reads and writes it once it is attached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "txu_driver/error.hpp"

namespace txu_driver {

class HostBuffer {
 public:
  // Maps `length` bytes (at least 1); a failed mapping is `Io` "allocate pinned host buffer".
  static DriverResult<HostBuffer> create(std::size_t length);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return length_; }
  std::span<std::uint8_t> bytes() const { return {data_, length_}; }

 private:
  HostBuffer(std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace txu_driver
