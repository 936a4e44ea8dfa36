// Test fixture over the simulated device.
#include "txu_driver/testing/simulated_device.hpp"

#include <cassert>

#include "txu_sim_io/device_io.hpp"

namespace txu_driver::testing {

namespace {

using Kind = txu_sim::Access::Kind;

}  // namespace

// The open must succeed, but the assert checks this only in builds without NDEBUG, and the
// dereference below depends on it. The manual clock is installed after the open, so it governs
// only later operations.
SimulatedDevice open_simulated_device() {
  auto sim = std::make_shared<txu_sim::Device>();
  auto clock = std::make_shared<ManualClock>();
  auto device = Device::open_with("sim:", txu_sim_io::make_device_io(sim));
  assert(device.has_value());
  device->set_clock(clock);
  // Clearing the log last hides the open's own accesses from each test.
  sim->clear_access_log();
  return SimulatedDevice{.sim = std::move(sim), .clock = std::move(clock), .device = std::move(*device)};
}

// Keeps the log's order. Values are cut to 32 bits.
std::vector<std::pair<std::uint32_t, std::uint32_t>> SimulatedDevice::writes() const {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> result;
  for (const txu_sim::Access& access : sim->access_log()) {
    if (access.kind == Kind::Write) result.emplace_back(access.address, static_cast<std::uint32_t>(access.value));
  }
  return result;
}

std::vector<std::uint32_t> SimulatedDevice::reads() const {
  std::vector<std::uint32_t> result;
  for (const txu_sim::Access& access : sim->access_log()) {
    if (access.kind == Kind::Read) result.push_back(access.address);
  }
  return result;
}

// Request entries carry the request code in their address field.
std::vector<std::uint32_t> SimulatedDevice::requests() const {
  std::vector<std::uint32_t> result;
  for (const txu_sim::Access& access : sim->access_log()) {
    if (access.kind == Kind::Request) result.push_back(access.address);
  }
  return result;
}

}  // namespace txu_driver::testing

namespace txu_sim {

// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in Access's namespace for
// failed expectations to print readable accesses.
void PrintTo(const Access& access, std::ostream* out) { *out << debug_string(access); }

}  // namespace txu_sim
