// Parking and restoring the exchange-buffer descriptors around loading.
#include "txu_driver/exchange_buffer_guard.hpp"

#include "txu_driver/registers.hpp"

namespace txu_driver {

namespace {

using namespace registers;

// Every offset here is a valid register offset, so the stores cannot fail.
void store_set(const Device& device, std::uint32_t base, const std::array<std::uint32_t, 8>& values) {
  // Descriptor k lies at base + exchange_descriptor_stride * k and receives values[k]; store
  // results are discarded.
  for (std::uint32_t k = 0; k < exchange_descriptor_count; ++k) {
    (void)device.write_config(base + exchange_descriptor_stride * k, values[k]);
  }
}

}  // namespace

// The restore sets hold the fixed class constants, not values read from the device, so restoring
// writes those constants regardless of what the descriptors held before. If reading control fails,
// 0 is saved and later restored.
ExchangeBufferGuard::ExchangeBufferGuard(const Device& device) : device_(device) {
  first_set_.fill(first_set_value);
  second_set_.fill(second_set_value);
  saved_control_ = device_.read_config(control).value_or(0);
  std::array<std::uint32_t, 8> parked{};
  parked.fill(parked_value);
  store_set(device_, exchange_descriptor_first, parked);
  store_set(device_, exchange_descriptor_second, parked);
  (void)device_.write_config(control, saved_control_ & 0xFFFFFBFDU);
  (void)device_.read_config(control);
}

// restore_all leaves no state behind, so an earlier explicit call means the destructor writes the
// same values again.
ExchangeBufferGuard::~ExchangeBufferGuard() { restore_all(); }

void ExchangeBufferGuard::restore_all() const {
  store_set(device_, exchange_descriptor_first, first_set_);
  store_set(device_, exchange_descriptor_second, second_set_);
  (void)device_.write_config(control, saved_control_);
  (void)device_.read_config(control);
}

}  // namespace txu_driver
