// The simulated device's node operations and register accesses.
#include "txu_sim/device.hpp"

#include <cassert>
#include <cerrno>

#include "txu_sim/autoloader.hpp"
#include "txu_sim/debug_block.hpp"
#include "txu_sim/kernel_requests.hpp"
#include "txu_sim/marks.hpp"

namespace txu_sim {

// The configuration is stored in the model before the mark and autoloader installers run on this
// device.
Device::Device(DeviceConfig config) {
  state_.config = config;
  install_mark_hooks(*this);
  install_autoloader_hooks(*this);
}

// The checks run in a fixed order: an injected open fault wins over the name check, and the name
// check wins over the busy check, so open("t64") on an open node gives ENOENT rather than EBUSY.
// Every attempt is logged with its error, and the node is marked open only when the error is 0.
int Device::open(std::string_view name) {
  std::lock_guard lock(mutex_);
  int error = 0;
  if (state_.faults.open_error) {
    error = *state_.faults.open_error;
  } else if (name != "" && name != "t1472") {
    error = ENOENT;
  } else if (state_.kernel.open) {
    error = EBUSY;
  } else {
    state_.kernel.open = true;
  }
  record({.kind = Access::Kind::Open, .error = error});
  return error;
}

int Device::map_window() {
  std::lock_guard lock(mutex_);
  int error = 0;
  // A node that is not open gives EBADF even when a map fault is injected.
  if (!state_.kernel.open) {
    error = EBADF;
  } else if (state_.faults.map_error) {
    error = *state_.faults.map_error;
  } else {
    state_.kernel.mapped = true;
  }
  record({.kind = Access::Kind::Map, .value = window_bytes, .error = error});
  return error;
}

int Device::request(std::uint32_t code, std::uintptr_t argument) {
  std::lock_guard lock(mutex_);
  // Both the error and the logged entry come from handle_request. The entry is logged even when
  // the request fails.
  const int error = handle_request(state_, code, argument);
  record({.kind = Access::Kind::Request, .address = code, .value = argument, .error = error});
  return error;
}

// The stored value is the default. A stuck register overrides it and skips any hook. Offsets at or
// above debug_base are answered by the debug block and never reach read hooks. Other hooks get the
// stored value and return what the caller sees.
std::uint32_t Device::read(std::uint32_t offset) {
  std::lock_guard lock(mutex_);
  assert(state_.kernel.mapped && offset % 4 == 0 && offset < window_bytes);
  std::uint32_t value = 0;
  if (auto stuck = state_.faults.stuck_registers.find(offset); stuck != state_.faults.stuck_registers.end()) {
    value = stuck->second;
  } else {
    value = state_.registers[offset / 4];
    if (offset >= debug_base) {
      value = debug_block_read(state_, offset, value);
    } else if (auto hook = read_hooks_.find(offset); hook != read_hooks_.end()) {
      value = hook->second(state_, offset, value);
    }
  }
  record({.kind = Access::Kind::Read, .address = offset, .value = value});
  return value;
}

void Device::write(std::uint32_t offset, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  assert(state_.kernel.mapped && offset % 4 == 0 && offset < window_bytes);
  // The store is logged before the stuck check, so a discarded store to a stuck register still
  // appears in the log.
  record({.kind = Access::Kind::Write, .address = offset, .value = value});
  if (state_.faults.stuck_registers.contains(offset)) return;
  // The register file is updated before the reaction runs, so the debug block or hook sees the new
  // value already stored.
  state_.registers[offset / 4] = value;
  if (offset >= debug_base) {
    debug_block_written(state_, offset, value);
  } else if (auto hook = write_hooks_.find(offset); hook != write_hooks_.end()) {
    hook->second(state_, offset, value);
  }
}

void Device::unmap_window() {
  std::lock_guard lock(mutex_);
  state_.kernel.mapped = false;
  record({.kind = Access::Kind::Unmap});
}

// Closing the node releases what the process registered with the kernel driver.
void Device::close() {
  std::lock_guard lock(mutex_);
  // Only the open, attached and host-buffer state is reset here.
  state_.kernel.open = false;
  state_.kernel.attached = false;
  state_.kernel.host_buffers.clear();
  record({.kind = Access::Kind::Close});
}

// A second hook for the same offset replaces the first. Hooks at or above debug_base are never
// called, because those offsets go to the debug block.
void Device::on_write(std::uint32_t offset, WriteHook hook) {
  std::lock_guard lock(mutex_);
  write_hooks_[offset] = std::move(hook);
}

void Device::on_read(std::uint32_t offset, ReadHook hook) {
  std::lock_guard lock(mutex_);
  read_hooks_[offset] = std::move(hook);
}

std::vector<Access> Device::access_log() const {
  std::lock_guard lock(mutex_);
  return state_.log;
}

void Device::clear_access_log() {
  std::lock_guard lock(mutex_);
  state_.log.clear();
}

// Unlike read, this ignores stuck registers, hooks and logging, and does not require a mapped
// window.
std::uint32_t Device::peek(std::uint32_t offset) const {
  std::lock_guard lock(mutex_);
  assert(offset % 4 == 0 && offset < window_bytes);
  return state_.registers[offset / 4];
}

void Device::set_access_logging(bool on) {
  std::lock_guard lock(mutex_);
  state_.logging = on;
}

// Every caller already holds the mutex, so this locks nothing itself.
void Device::record(Access access) {
  if (state_.logging) state_.log.push_back(access);
}

}  // namespace txu_sim
