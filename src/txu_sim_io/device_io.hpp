// The device I/O of a simulated device: every operation of the driver's device I/O is forwarded to
// a txu_sim model. Programs that accept simulated device paths link it; the driver does not.
#pragma once

#include <memory>
#include <string_view>

#include "txu_driver/device_io.hpp"
#include "txu_sim/device.hpp"

namespace txu_sim_io {

// Paths of simulated devices begin with this prefix; the rest names the simulated node.
inline constexpr std::string_view path_prefix = "sim:";

std::unique_ptr<txu_driver::DeviceIo> make_device_io(std::shared_ptr<txu_sim::Device> device);

}  // namespace txu_sim_io
