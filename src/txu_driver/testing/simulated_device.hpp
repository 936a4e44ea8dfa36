// Test fixture: a driver device opened on a fresh simulated device, with a manual clock, and
// helpers that pick register accesses and requests out of the simulator's access log.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "txu_driver/clock.hpp"
#include "txu_driver/device.hpp"
#include "txu_sim/device.hpp"

namespace txu_driver::testing {

struct SimulatedDevice {
  std::shared_ptr<txu_sim::Device> sim;
  std::shared_ptr<ManualClock> clock;
  Device device;

  // Register writes (offset, value) and reads (offsets) since the log was last cleared.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes() const;
  std::vector<std::uint32_t> reads() const;
  // Request codes issued since the log was last cleared.
  std::vector<std::uint32_t> requests() const;
};

// Opens "sim:" on a new simulated device; the access log starts empty after the open.
SimulatedDevice open_simulated_device();

}  // namespace txu_driver::testing

namespace txu_sim {
void PrintTo(const Access& access, std::ostream* out);
}  // namespace txu_sim
