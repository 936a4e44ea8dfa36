// Opening, loading and host sessions through the runtime facade.
#include "txu_runtime/runtime.hpp"

#include <type_traits>
#include <utility>

#include "txu_driver/loader.hpp"
#include "zelvor/try.hpp"

namespace txu_runtime {

namespace {

// A driver result as a runtime result: a driver error crosses the facade wrapped whole.
template <class T>
RuntimeResult<T> from_driver(txu_driver::DriverResult<T>&& result) {
  // The driver error is moved whole into the Driver case, so its message and its cause chain
  // survive the crossing.
  if (!result) return std::unexpected(RuntimeError::Driver{std::move(result.error())});
  // A void result has no value to move, so success is an empty expected.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

RuntimeResult<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration) {
  // This runs before anything is opened, so a failure here returns with no device to close.
  ZELVOR_TRY(from_driver(txu_driver::block_device_interrupt_signals()));
  return configure(txu_driver::Device::open(device_path), configuration);
}

RuntimeResult<Runtime> Runtime::open_with(std::string_view device_path, std::unique_ptr<txu_driver::DeviceIo> io,
                                          std::span<const std::uint8_t> configuration) {
  ZELVOR_TRY(from_driver(txu_driver::block_device_interrupt_signals()));
  return configure(txu_driver::Device::open_with(device_path, std::move(io)), configuration);
}

// On a failure the opened device is dropped here, which unmaps and closes it.
RuntimeResult<Runtime> Runtime::configure(txu_driver::DriverResult<txu_driver::Device> opened,
                                          std::span<const std::uint8_t> configuration) {
  // An open failure is returned as it is. From here on the device is owned by this function, and
  // initialize runs before replay; either failure ends configure.
  ZELVOR_TRY_ASSIGN(txu_driver::Device device, from_driver(std::move(opened)));
  ZELVOR_TRY(from_driver(device.initialize()));
  ZELVOR_TRY(from_driver(device.replay_configuration(configuration)));
  return Runtime(std::move(device));
}

RuntimeResult<> Runtime::load(const txu_package::Application& application, std::span<const std::uint8_t> bootloader,
                              std::uint32_t final_mark) const {
  {
    // The inner scope destroys the loader before the writes, so every configuration write comes
    // after all device access made by the loader, including its destruction.
    ZELVOR_TRY_ASSIGN(txu_driver::Loader loader, from_driver(txu_driver::Loader::create(device_, bootloader)));
    ZELVOR_TRY(from_driver(loader.load(application, final_mark)));
  }
  // Writes go in package order, not sorted. The first failed write stops the rest, and the writes
  // made before it stay applied.
  for (const txu_package::DeviceConfigWrite& write : application.device_config_writes) {
    ZELVOR_TRY(from_driver(device_.write_config(write.address, write.value)));
  }
  return {};
}

RuntimeResult<txu_driver::HostSession> Runtime::host_session(const txu_package::Application& application) const {
  return from_driver(txu_driver::HostSession::create(device_, application.host_exchange));
}

}  // namespace txu_runtime
