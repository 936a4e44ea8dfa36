// Keeps the exchange-buffer descriptor registers parked while the loader streams tile images, and
// restores them and the control register when loading ends, on every way out.
#pragma once

#include <array>
#include <cstdint>

#include "txu_driver/device.hpp"

namespace txu_driver {

class ExchangeBufferGuard {
 public:
  static constexpr std::uint32_t first_set_value = 2;
  static constexpr std::uint32_t second_set_value = 0x0020820A;
  static constexpr std::uint32_t parked_value = 0x07FFFFFA;

  // Saves the control register 0x2000, parks both descriptor sets and clears bits 1 and 10 of the
  // control register.
  explicit ExchangeBufferGuard(const Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Restores as restore_all does.
  ~ExchangeBufferGuard();

  // Stores the first-set and second-set values and the saved control value, then reads the
  // control register back.
  void restore_all() const;

  std::uint32_t saved_control() const { return saved_control_; }

 private:
  const Device& device_;
  std::array<std::uint32_t, 8> first_set_;
  std::array<std::uint32_t, 8> second_set_;
  std::uint32_t saved_control_ = 0;
};

}  // namespace txu_driver
