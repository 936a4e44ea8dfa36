// Opening, loading and host sessions through the runtime facade.
#include "txu_runtime/runtime.hpp"

#include <utility>

#include "txu_driver/loader.hpp"

namespace txu_runtime {

namespace {

std::unexpected<RuntimeError> wrap(txu_driver::DriverError error) {
  return std::unexpected(RuntimeError::from_driver(std::move(error)));
}

}  // namespace

RuntimeResult<Runtime> Runtime::open(std::string_view device_path, std::span<const std::uint8_t> configuration) {
  if (auto blocked = txu_driver::block_device_interrupt_signals(); !blocked) return wrap(std::move(blocked.error()));
  return configure(txu_driver::Device::open(device_path), configuration);
}

RuntimeResult<Runtime> Runtime::open_with(std::string_view device_path, std::unique_ptr<txu_driver::DeviceIo> io,
                                          std::span<const std::uint8_t> configuration) {
  if (auto blocked = txu_driver::block_device_interrupt_signals(); !blocked) return wrap(std::move(blocked.error()));
  return configure(txu_driver::Device::open_with(device_path, std::move(io)), configuration);
}

// On a failure the opened device is dropped here, which unmaps and closes it.
RuntimeResult<Runtime> Runtime::configure(txu_driver::DriverResult<txu_driver::Device> opened,
                                          std::span<const std::uint8_t> configuration) {
  if (!opened) return wrap(std::move(opened.error()));
  if (auto initialized = opened->initialize(); !initialized) return wrap(std::move(initialized.error()));
  if (auto replayed = opened->replay_configuration(configuration); !replayed) return wrap(std::move(replayed.error()));
  return Runtime(std::move(*opened));
}

RuntimeResult<> Runtime::load(const txu_package::Application& application, std::span<const std::uint8_t> bootloader,
                              std::uint32_t final_mark) const {
  {
    auto loader = txu_driver::Loader::create(device_, bootloader);
    if (!loader) return wrap(std::move(loader.error()));
    if (auto loaded = loader->load(application, final_mark); !loaded) return wrap(std::move(loaded.error()));
  }
  for (const txu_package::DeviceConfigWrite& write : application.device_config_writes) {
    if (auto written = device_.write_config(write.address, write.value); !written) return wrap(std::move(written.error()));
  }
  return {};
}

RuntimeResult<txu_driver::HostSession> Runtime::host_session(const txu_package::Application& application) const {
  auto session = txu_driver::HostSession::create(device_, application.host_exchange);
  if (!session) return wrap(std::move(session.error()));
  return std::move(*session);
}

}  // namespace txu_runtime
