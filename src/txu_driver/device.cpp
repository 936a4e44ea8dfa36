// Opening and releasing the device, the bring-up requests, validated register access and host
// buffers.
#include "txu_driver/device.hpp"

#include <array>
#include <cstring>
#include <string>

#include <fmt/core.h>

#include "txu_driver/linux_device_io.hpp"
#include "txu_driver/registers.hpp"
#include "txu_driver/requests.hpp"
#include "txu_driver/validation.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_driver {

namespace {

// The log target of every event this file records.
constexpr std::string_view target = "txu_driver";

// Kernel requests take addresses as integers, both as arguments and inside request records.
std::uintptr_t address_of(const void* object) { return reinterpret_cast<std::uintptr_t>(object); }

}  // namespace

DriverResult<Device> Device::open(std::string_view path) { return open_with(path, make_linux_device_io()); }

DriverResult<Device> Device::open_with(std::string_view path, std::unique_ptr<DeviceIo> io) {
  zelvor::log::event(zelvor::log::Level::Info, target, "opening TXU device", {{"path", path}});
  // The path is handed to the system as a C string, and an embedded NUL would cut it short. It is
  // refused before the I/O is touched.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::Invalid{"NUL in path"});
  const std::string c_path(path);

  // The node did not open, so there is nothing to release.
  if (auto opened = io->open(c_path.c_str()); !opened) {
    return std::unexpected(DriverError::Io{.operation = "open TXU device", .os_error = opened.error()});
  }
  // No Device owns the I/O yet, so a failed mapping must close the node itself.
  if (auto mapped = io->map_window(); !mapped) {
    io->close();
    return std::unexpected(DriverError::Io{.operation = "map configuration BAR", .os_error = mapped.error()});
  }
  // From here the device owns the window and the node and releases both on every way out.
  Device device(std::move(io));
  // The attach request comes first and the ID request second. An error from either returns early,
  // and the local device's destructor releases it.
  ZELVOR_TRY(device.request(requests::attach, 0, "attach TXU"));
  ZELVOR_TRY(device.request(requests::set_id, 0, "set TXU ID"));
  zelvor::log::event(zelvor::log::Level::Info, target, "TXU device attached", {{"path", path}});
  return device;
}

// This device's own node and window are released before taking the other's. The self-assignment
// check keeps it from releasing what it is about to keep.
Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    release();
    io_ = std::move(other.io_);
    clock_ = std::move(other.clock_);
    debug_lock_ = std::move(other.debug_lock_);
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() {
  // A moved-from or already released device has no I/O, which makes a second release do nothing.
  if (io_ == nullptr) return;
  io_->unmap_window();
  io_->close();
  // Dropping the I/O makes a later release, from the destructor or a move assignment, return at
  // once.
  io_.reset();
}

void Device::set_access_logging(bool on) const { io_->set_access_logging(on); }

DriverResult<> Device::request(std::uint32_t code, std::uintptr_t argument, std::string_view operation) const {
  if (auto result = io_->request(code, argument); !result)
    return std::unexpected(DriverError::Io{.operation = std::string(operation), .os_error = result.error()});
  return {};
}

DriverResult<> Device::initialize() const {
  zelvor::log::event(zelvor::log::Level::Info, target, "initializing TXU device");
  ZELVOR_TRY(request(requests::stop_monitoring, 0, "stop monitoring"));

  // ICU reset: the response's first word must echo the command (0x4078) in its upper half.
  std::array<std::uint8_t, requests::mailbox_bytes> icu_request{};
  std::array<std::uint8_t, requests::mailbox_bytes> icu_response{};
  constexpr std::uint32_t icu_reset = 0x4078020E;
  for (std::size_t i = 0; i < 4; ++i) icu_request[i] = static_cast<std::uint8_t>(icu_reset >> (8 * i));
  const requests::MailboxRecord mailbox{.request = address_of(icu_request.data()),
                                        .response = address_of(icu_response.data())};
  ZELVOR_TRY(request(requests::icu_mailbox, address_of(&mailbox), "ICU mailbox transaction"));
  // Response bytes 2 and 3 are read as a little-endian 16-bit value, which must equal 0x4078020E
  // >> 16. Here that means 0x78 at index 2 and 0x40 at index 3.
  const auto answered = static_cast<std::uint16_t>(icu_response[2] | icu_response[3] << 8);
  if (answered != icu_reset >> 16) return std::unexpected(DriverError::Invalid{"unexpected ICU reset response"});

  ZELVOR_TRY(request(requests::start_monitoring, 0, "start monitoring"));
  ZELVOR_TRY(request(requests::accumulate_errors, 0, "accumulate errors"));
  ZELVOR_TRY(request(requests::notify_reset, 0, "notify reset"));
  const std::uint64_t secondary_id = 0;
  // The request receives the address of this local zero, not the value itself.
  ZELVOR_TRY(request(requests::set_secondary_id, address_of(&secondary_id), "set secondary TXU ID"));
  zelvor::log::event(zelvor::log::Level::Info, target, "TXU device initialized");
  return {};
}

// The offset is checked before any access, so a refused offset never reaches the I/O.
DriverResult<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  ZELVOR_TRY(check_register_offset(offset));
  return io_->read32(offset);
}

DriverResult<> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  ZELVOR_TRY(check_register_offset(offset));
  io_->write32(offset, value);
  return {};
}

DriverResult<> Device::attach_buffer(std::uint32_t id, std::span<std::uint8_t> buffer) const {
  // The record's length field is 32 bits: 0xFFFFFFFF bytes is accepted, one byte more is refused.
  if (buffer.size() > 0xFFFFFFFFU) return std::unexpected(DriverError::Invalid{"host buffer too large"});
  // A zero-length buffer is refused, so the request never receives an empty record.
  if (buffer.empty()) return std::unexpected(DriverError::Invalid{"empty host buffer"});
  const requests::HostBufferRecord record{
      .id = id, .length = static_cast<std::uint32_t>(buffer.size()), .address = address_of(buffer.data())};
  return request(requests::attach_host_buffer, address_of(&record), "attach host buffer");
}

}  // namespace txu_driver
