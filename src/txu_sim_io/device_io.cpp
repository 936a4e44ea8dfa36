// Adapter from the driver's device I/O to the simulated device.
#include "txu_sim_io/device_io.hpp"

#include <string_view>
#include <utility>

namespace txu_sim_io {

namespace {

// Zero maps to success and any other value is kept as the error code, e.g. 2 becomes
// unexpected(2).
std::expected<void, int> from_errno(int error) {
  if (error != 0) return std::unexpected(error);
  return {};
}

class SimulatedDeviceIo final : public txu_driver::DeviceIo {
 public:
  // Holds shared ownership, so the simulated device lives at least as long as this adapter.
  explicit SimulatedDeviceIo(std::shared_ptr<txu_sim::Device> device) : device_(std::move(device)) {}

  std::expected<void, int> open(const char* path) override {
    std::string_view name(path);
    // Only a leading "sim:" is stripped: "sim:node" opens "node", and a path without the prefix is
    // passed whole.
    if (name.starts_with(path_prefix)) name.remove_prefix(path_prefix.size());
    return from_errno(device_->open(name));
  }

  std::expected<void, int> map_window() override { return from_errno(device_->map_window()); }

  std::expected<void, int> request(std::uint32_t code, std::uintptr_t argument) const override {
    return from_errno(device_->request(code, argument));
  }

  // Register reads and writes have no error channel and go straight to the device.
  std::uint32_t read32(std::uint32_t offset) const override { return device_->read(offset); }
  void write32(std::uint32_t offset, std::uint32_t value) const override { device_->write(offset, value); }
  void unmap_window() override { device_->unmap_window(); }
  void close() override { device_->close(); }
  void set_access_logging(bool on) const override { device_->set_access_logging(on); }

 private:
  std::shared_ptr<txu_sim::Device> device_;
};

}  // namespace

std::unique_ptr<txu_driver::DeviceIo> make_device_io(std::shared_ptr<txu_sim::Device> device) {
  return std::make_unique<SimulatedDeviceIo>(std::move(device));
}

}  // namespace txu_sim_io
