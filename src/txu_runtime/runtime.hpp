// The runtime facade: owns the open device; opens and configures it, loads an application and
// creates host sessions on it. Every driver error that crosses it becomes a RuntimeError.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "txu_driver/device.hpp"
#include "txu_driver/device_io.hpp"
#include "txu_driver/host_session.hpp"
#include "txu_package/application.hpp"
#include "txu_runtime/runtime_error.hpp"

namespace txu_runtime {

class Runtime {
 public:
  // Blocks every signal for the calling thread, opens the device at `device_path`, initializes it
  // and replays `configuration` (a "TXUCFG1" image). A failure leaves nothing open.
  static RuntimeResult<Runtime> open(std::string_view device_path, std::span<const std::uint8_t> configuration);
  // The same through a given device I/O.
  static RuntimeResult<Runtime> open_with(std::string_view device_path, std::unique_ptr<txu_driver::DeviceIo> io,
                                          std::span<const std::uint8_t> configuration);

  // Loads `application` with the bootloader ELF file `bootloader`, then applies the package's
  // device configuration writes in order.
  RuntimeResult<> load(const txu_package::Application& application, std::span<const std::uint8_t> bootloader,
                       std::uint32_t final_mark) const;

  // A host session over the application's host exchange, created but not started. It borrows the
  // runtime's device and must not outlive the runtime.
  RuntimeResult<txu_driver::HostSession> host_session(const txu_package::Application& application) const;

  const txu_driver::Device& device() const { return device_; }
  txu_driver::Device& device() { return device_; }

 private:
  explicit Runtime(txu_driver::Device device) : device_(std::move(device)) {}
  static RuntimeResult<Runtime> configure(txu_driver::DriverResult<txu_driver::Device> opened,
                                          std::span<const std::uint8_t> configuration);

  txu_driver::Device device_;
};

}  // namespace txu_runtime
