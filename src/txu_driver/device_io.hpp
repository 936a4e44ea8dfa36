// The narrow interface through which the driver reaches a device: the operations on the device
// node and single 32-bit register accesses in its mapped window. The Linux implementation makes
// the system calls; the simulated device stands in for a real one behind the same interface.
#pragma once

#include <cstdint>
#include <expected>

namespace txu_driver {

// Size in bytes of the device's register window.
inline constexpr std::uint32_t register_window_bytes = 0x80000;

class DeviceIo {
 public:
  virtual ~DeviceIo() = default;

  // Opens the node read-write, close-on-exec. Errors are errno values.
  virtual std::expected<void, int> open(const char* path) = 0;
  // Maps register_window_bytes of the node, readable and writable, shared, from offset 0.
  virtual std::expected<void, int> map_window() = 0;
  // Issues a request with its 32-bit code zero-extended; `argument` is an integer or an address.
  virtual std::expected<void, int> request(std::uint32_t code, std::uintptr_t argument) const = 0;
  // One 32-bit load or store in the mapped window; the offset is a multiple of 4 inside it.
  virtual std::uint32_t read32(std::uint32_t offset) const = 0;
  virtual void write32(std::uint32_t offset, std::uint32_t value) const = 0;
  // Releases the mapping and the node; failures are ignored.
  virtual void unmap_window() = 0;
  virtual void close() = 0;
  // Whether a simulated device logs the accesses it sees; a real device ignores it.
  virtual void set_access_logging(bool /*on*/) const {}
};

}  // namespace txu_driver
