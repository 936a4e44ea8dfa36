// The device I/O of a simulated device: every operation is forwarded to a txu_sim model.
#pragma once

#include <memory>

#include "txu_driver/device_io.hpp"
#include "txu_sim/device.hpp"

namespace txu_driver {

// Paths of simulated devices begin with this prefix; the rest names the simulated node.
inline constexpr std::string_view simulated_path_prefix = "sim:";

std::unique_ptr<DeviceIo> make_simulated_device_io(std::shared_ptr<txu_sim::Device> device);

}  // namespace txu_driver
