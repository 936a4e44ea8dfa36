// A simulated TXU21 device behind its kernel driver: the operations a process performs on the
// device node (open, map the register window, requests, register loads and stores, unmap,
// close), carried out on a model of the device. Register stores reach the model synchronously:
// hooks react to them in the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "txu_sim/state.hpp"

namespace txu_sim {

class Device {
 public:
  // Called after a store reached the register file.
  using WriteHook = std::function<void(State&, std::uint32_t offset, std::uint32_t value)>;
  // Called on a load; returns the value the host sees, given the stored one.
  using ReadHook = std::function<std::uint32_t(State&, std::uint32_t offset, std::uint32_t stored)>;

  explicit Device(DeviceConfig config = {});
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the device node named `name` (the text after "sim:"): "" or "t1472". Returns 0 or an
  // errno value (ENOENT for any other name).
  int open(std::string_view name);
  // Maps the register window; returns 0 or an errno value.
  int map_window();
  // Issues a kernel-driver request; returns 0 or an errno value.
  int request(std::uint32_t code, std::uintptr_t argument);
  // One 32-bit load or store in the mapped window; the offset is a multiple of 4 inside it.
  std::uint32_t read(std::uint32_t offset);
  void write(std::uint32_t offset, std::uint32_t value);
  void unmap_window();
  void close();

  void on_write(std::uint32_t offset, WriteHook hook);
  void on_read(std::uint32_t offset, ReadHook hook);

  // Runs `f` on the model while no access is in progress. Tests use it to switch faults on and
  // to look at the device's state.
  template <class F>
  decltype(auto) inspect(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }

  std::vector<Access> access_log() const;
  void clear_access_log();
  // Whether accesses are logged (on when created). The log grows with every access, so long runs
  // switch it off.
  void set_access_logging(bool on);
  // The stored value of a register, without a logged access or hooks.
  std::uint32_t peek(std::uint32_t offset) const;

 private:
  void record(Access access);

  mutable std::mutex mutex_;
  State state_;
  std::map<std::uint32_t, WriteHook> write_hooks_;
  std::map<std::uint32_t, ReadHook> read_hooks_;
};

}  // namespace txu_sim
