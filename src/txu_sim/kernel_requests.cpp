// The kernel driver's requests on the simulated device.
#include "txu_sim/kernel_requests.hpp"
#include "zelvor/little_endian.hpp"

#include <array>
#include <cerrno>
#include <cstring>

namespace txu_sim {

namespace {

// Copies a T byte for byte from a raw address in the caller's memory; callers reject only a zero
// address.
template <class T>
T read_user(std::uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

using zelvor::little_endian::load_u32;
using zelvor::little_endian::store;

// The ICU answers a command word with its upper half (the command) and a zero status in the
// lower half.
int icu_mailbox(State& state, std::uintptr_t argument) {
  // A zero argument or a zero buffer pointer gives EFAULT; both buffers are taken as mailbox_bytes
  // long.
  if (argument == 0) return EFAULT;
  const auto record = read_user<MailboxRecord>(argument);
  if (record.request == 0 || record.response == 0) return EFAULT;
  std::array<std::uint8_t, mailbox_bytes> request{};
  std::memcpy(request.data(), reinterpret_cast<const void*>(record.request), request.size());
  const std::uint32_t command = load_u32(request);
  std::array<std::uint8_t, mailbox_bytes> response{};
  // Without a configured fault word the status half is zero, so command 0x40781234 is answered
  // with 0x40780000.
  store<std::uint32_t>(response, 0, state.faults.icu_response_word.value_or(command & 0xFFFF0000U));
  // Resets are counted by command, even when a fault word replaces the response.
  if ((command & 0xFFFF0000U) == 0x40780000U) state.kernel.icu_resets += 1;
  std::memcpy(reinterpret_cast<void*>(record.response), response.data(), response.size());
  return 0;
}

int attach_host_buffer(State& state, std::uintptr_t argument) {
  if (argument == 0) return EFAULT;
  const auto record = read_user<HostBufferRecord>(argument);
  // An injected error for the id is returned before the duplicate check, and an id already
  // attached gives EBUSY instead of being replaced.
  if (record.length == 0 || record.address == 0) return EINVAL;
  if (auto fault = state.faults.failing_buffer_ids.find(record.id); fault != state.faults.failing_buffer_ids.end()) {
    return fault->second;
  }
  if (state.kernel.host_buffers.contains(record.id)) return EBUSY;
  state.kernel.host_buffers[record.id] =
      HostBuffer{.id = record.id, .length = record.length, .address = record.address};
  return 0;
}

}  // namespace

int handle_request(State& state, std::uint32_t code, std::uintptr_t argument) {
  // A closed device or an injected failure for the code returns before any kernel state changes.
  if (!state.kernel.open) return EBADF;
  if (auto fault = state.faults.failing_requests.find(code); fault != state.faults.failing_requests.end()) {
    return fault->second;
  }
  KernelState& kernel = state.kernel;
  switch (code) {
    case request::attach:
      kernel.attached = true;
      return 0;
    case request::set_id:
      kernel.id_set = true;
      return 0;
    case request::stop_monitoring:
      kernel.monitoring = false;
      return 0;
    case request::icu_mailbox:
      return icu_mailbox(state, argument);
    case request::start_monitoring:
      kernel.monitoring = true;
      return 0;
    case request::accumulate_errors:
      kernel.accumulating_errors = true;
      return 0;
    case request::notify_reset:
      kernel.reset_notifications += 1;
      return 0;
    case request::set_secondary_id:
      if (argument == 0) return EFAULT;
      kernel.secondary_id = read_user<std::uint64_t>(argument);
      return 0;
    case request::attach_host_buffer:
      return attach_host_buffer(state, argument);
    case request::detach_host_buffer:
      // The argument is the buffer id itself, not a pointer; an id not attached gives ENOENT.
      return kernel.host_buffers.erase(static_cast<std::uint32_t>(argument)) == 1 ? 0 : ENOENT;
    case request::detach_all_host_buffers:
      kernel.host_buffers.clear();
      return 0;
    default:
      return ENOTTY;
  }
}

}  // namespace txu_sim
