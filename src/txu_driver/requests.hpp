// The kernel driver's requests (32-bit request codes) and the records some of them point to.
#pragma once

#include <cstdint>

namespace txu_driver::requests {

inline constexpr std::uint32_t attach = 0xC008ED0A;
inline constexpr std::uint32_t set_id = 0xC008ED0E;
inline constexpr std::uint32_t stop_monitoring = 0xED22;
inline constexpr std::uint32_t icu_mailbox = 0xC008ED1F;
inline constexpr std::uint32_t start_monitoring = 0xED23;
inline constexpr std::uint32_t accumulate_errors = 0xED24;
inline constexpr std::uint32_t notify_reset = 0x4004ED2D;
// Its code encodes an 8-byte argument: it is given the address of a zeroed 64-bit word.
inline constexpr std::uint32_t set_secondary_id = 0x4008ED2F;
inline constexpr std::uint32_t attach_host_buffer = 0xC008ED0B;
inline constexpr std::uint32_t detach_host_buffer = 0xC008ED0C;
inline constexpr std::uint32_t detach_all_host_buffers = 0xED12;

// The ICU mailbox transaction: addresses of the 20-byte request and of the 20-byte response.
struct MailboxRecord {
  std::uint64_t request;
  std::uint64_t response;
};
inline constexpr std::uint32_t mailbox_bytes = 20;

// A host buffer to register under an id.
struct HostBufferRecord {
  std::uint32_t id;
  std::uint32_t length;
  std::uint64_t address;
};

static_assert(sizeof(MailboxRecord) == 16 && sizeof(HostBufferRecord) == 16);

}  // namespace txu_driver::requests
