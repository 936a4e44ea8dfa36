// The device I/O for a device path.
#include "brakkel/device_path.hpp"

#include <utility>

#include "txu_driver/linux_device_io.hpp"
#include "txu_sim/device.hpp"
#include "txu_sim_io/device_io.hpp"

namespace brakkel {

std::unique_ptr<txu_driver::DeviceIo> device_io_for(std::string_view path) {
  if (!path.starts_with(txu_sim_io::path_prefix)) return txu_driver::make_linux_device_io();
  // A simulated device opened by path runs whole applications: its access log stays off.
  auto sim = std::make_shared<txu_sim::Device>();
  sim->set_access_logging(false);
  return txu_sim_io::make_device_io(std::move(sim));
}

}  // namespace brakkel
