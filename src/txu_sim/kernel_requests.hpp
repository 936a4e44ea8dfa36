// The kernel driver's requests as the simulated device understands them: request codes and the
// layouts of the records that some requests point to.
#pragma once

#include <cstdint>

#include "txu_sim/state.hpp"

namespace txu_sim {

namespace request {
inline constexpr std::uint32_t attach = 0xC008ED0A;
inline constexpr std::uint32_t set_id = 0xC008ED0E;
inline constexpr std::uint32_t stop_monitoring = 0xED22;
inline constexpr std::uint32_t icu_mailbox = 0xC008ED1F;
inline constexpr std::uint32_t start_monitoring = 0xED23;
inline constexpr std::uint32_t accumulate_errors = 0xED24;
inline constexpr std::uint32_t notify_reset = 0x4004ED2D;
inline constexpr std::uint32_t set_secondary_id = 0x4008ED2F;
inline constexpr std::uint32_t attach_host_buffer = 0xC008ED0B;
inline constexpr std::uint32_t detach_host_buffer = 0xC008ED0C;
inline constexpr std::uint32_t detach_all_host_buffers = 0xED12;
}  // namespace request

// Pointed to by the ICU mailbox request: the addresses of the 20-byte request and response.
struct MailboxRecord {
  std::uint64_t request;
  std::uint64_t response;
};

inline constexpr std::uint32_t mailbox_bytes = 20;

// Pointed to by the attach-host-buffer request.
struct HostBufferRecord {
  std::uint32_t id;
  std::uint32_t length;
  std::uint64_t address;
};

// Carries out one request on the model; returns 0 or an errno value. Pointer arguments are read
// and written in the calling process, as the kernel driver copies them from and to user memory.
int handle_request(State& state, std::uint32_t code, std::uintptr_t argument);

}  // namespace txu_sim
