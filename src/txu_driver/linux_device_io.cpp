// System calls of the real device node.
#include "txu_driver/linux_device_io.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace txu_driver {

namespace {

// Each instance owns at most one descriptor and one mapping. fd_ and window_ go back to -1 and
// null when released, so unmap_window and close can be called more than once.
class LinuxDeviceIo final : public DeviceIo {
 public:
  // On failure errno is returned and fd_ keeps its previous value.
  std::expected<void, int> open(const char* path) override {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    fd_ = fd;
    return {};
  }

  // Maps register_window_bytes from offset 0 of the node, shared and read-write, so open must have
  // succeeded first.
  std::expected<void, int> map_window() override {
    void* window = ::mmap(nullptr, register_window_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (window == MAP_FAILED) return std::unexpected(errno);
    window_ = static_cast<unsigned char*>(window);
    return {};
  }

  std::expected<void, int> request(std::uint32_t code, std::uintptr_t argument) const override {
    // The request code is widened without sign extension: 0xC008ED0A stays 0x00000000C008ED0A.
    const auto request = static_cast<unsigned long>(code);
    if (::ioctl(fd_, request, argument) < 0) return std::unexpected(errno);
    return {};
  }

  // The volatile access makes each call one real 32-bit load from the window. The assert requires
  // a mapped window and a 4-byte-aligned offset inside it.
  std::uint32_t read32(std::uint32_t offset) const override {
    assert(window_ != nullptr && offset % 4 == 0 && offset < register_window_bytes);
    return *reinterpret_cast<const volatile std::uint32_t*>(window_ + offset);
  }

  void write32(std::uint32_t offset, std::uint32_t value) const override {
    assert(window_ != nullptr && offset % 4 == 0 && offset < register_window_bytes);
    *reinterpret_cast<volatile std::uint32_t*>(window_ + offset) = value;
  }

  void unmap_window() override {
    if (window_ != nullptr) ::munmap(window_, register_window_bytes);
    window_ = nullptr;
  }

  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  unsigned char* window_ = nullptr;
};

}  // namespace

// The returned object has no descriptor yet; open and then map_window must run before any register
// access.
std::unique_ptr<DeviceIo> make_linux_device_io() { return std::make_unique<LinuxDeviceIo>(); }

}  // namespace txu_driver
