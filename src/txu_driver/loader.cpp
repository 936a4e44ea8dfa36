// Bootloader segment, tile frames and the batched load with its handshakes on 0x302C.
#include "txu_driver/loader.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "txu_driver/exchange_buffer_guard.hpp"
#include "txu_driver/host_buffer.hpp"
#include "txu_driver/internal/fence.hpp"
#include "txu_driver/registers.hpp"
#include "txu_driver/requests.hpp"
#include "txu_elf/object_file.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_driver {

namespace {

using namespace std::chrono_literals;
using namespace loader;
using zelvor::little_endian::store;

constexpr std::string_view target = "txu_driver";
// Limit for every wait on loader_mark in this file; a device that never clears the mark fails the
// load after 10 seconds.
constexpr std::chrono::seconds mark_limit(10);
// ELF program header type of a loadable segment; headers of other types at the bootloader address
// are skipped.
constexpr std::uint32_t pt_load = 1;

// Ceiling division by the 992-byte payload: 992 bytes give 1 frame, 993 give 2, and 16692 give 17.
std::size_t frame_count(std::size_t image_bytes) {
  return (image_bytes + frame_payload_bytes - 1) / frame_payload_bytes;
}

// Writes the frames of a non-empty image to `out`, which holds exactly frame_count(image) frames.
void write_frames(std::span<std::uint8_t> out, std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  const std::size_t frames = frame_count(image.size());
  // Each 1024-byte frame is a 16-byte header, then 992 payload bytes, then a 16-byte trailer of
  // 0xFF. The header holds the frame index, the tile, the last-frame flag (set on the final frame
  // only) and a zero.
  for (std::size_t k = 0; k < frames; ++k) {
    const std::span<std::uint8_t> frame = out.subspan(k * frame_bytes, frame_bytes);
    store<std::uint32_t>(frame, 0, static_cast<std::uint32_t>(k));
    store<std::uint32_t>(frame, 4, physical_tile);
    store<std::uint32_t>(frame, 8, k + 1 == frames ? last_frame_flag : 0);
    store<std::uint32_t>(frame, 12, 0);
    const std::size_t begin = k * frame_payload_bytes;
    // Only the final frame can be short: for a 993-byte image, frame 1 copies 1 byte and zeroes
    // the other 991.
    const std::size_t length = std::min(frame_payload_bytes, image.size() - begin);
    std::memcpy(frame.data() + 16, image.data() + begin, length);
    std::memset(frame.data() + 16 + length, 0, frame_payload_bytes - length);
    std::memset(frame.data() + 16 + frame_payload_bytes, 0xFF, 16);
  }
}

// Stores 1 in loader_mark, reads the register back and discards the value, then polls until the
// device writes 0. A timeout message is prefixed with context, e.g. "bootloader batch 0: ...".
DriverResult<> handshake(const Device& device, std::string_view context) {
  ZELVOR_TRY(device.write_config(registers::loader_mark, 1));
  (void)device.read_config(registers::loader_mark);
  if (auto waited = device.wait_mark(registers::loader_mark, 0, mark_limit); !waited) {
    return std::unexpected(DriverError::Timeout{fmt::format("{}: {}", context, waited.error().message())});
  }
  return {};
}

// Releases the transport buffer on every way out: detaches host buffer 0 (ignoring the result);
// the buffer itself is unmapped after this by its own destructor.
struct TransportAttachment {
  const Device& device;
  ~TransportAttachment() { (void)device.request(requests::detach_host_buffer, 0, "detach host buffer"); }
};

// Gives the lowest segment address in decimal, in an option-like form: Some(311296) for 0x4C000,
// or None for a tile without segments. Only the error text below uses it.
std::string lowest_address_text(const txu_package::TileImage& tile) {
  if (tile.segments.empty()) return "None";
  std::uint32_t lowest = tile.segments.front().address;
  for (const txu_package::Segment& segment : tile.segments) lowest = std::min(lowest, segment.address);
  return fmt::format("Some({})", lowest);
}

// A tile is loadable only when its lowest segment starts exactly at 0x4C010; a tile without
// segments is refused.
bool begins_at_secondary_loader(const txu_package::TileImage& tile) {
  if (tile.segments.empty()) return false;
  std::uint32_t lowest = tile.segments.front().address;
  for (const txu_package::Segment& segment : tile.segments) lowest = std::min(lowest, segment.address);
  return lowest == secondary_loader_address;
}

// Frames one tile into the transport buffer at `*offset` and fills its table entry.
DriverResult<> place_tile(const txu_package::Application& application, const txu_package::TileImage& tile,
                          std::size_t entry, std::span<std::uint8_t> transport, std::size_t* offset) {
  if (!begins_at_secondary_loader(tile)) {
    return std::unexpected(
        DriverError::Invalid{fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}",
                                         tile.physical_tile, lowest_address_text(tile), secondary_loader_address)});
  }
  auto flat = application.tile_image(tile.physical_tile);
  if (!flat) return std::unexpected(DriverError::Package{std::move(flat.error())});
  std::vector<std::uint8_t>& image = flat->bytes;
  // Short images are zero-padded to 16692 bytes, so every tile gets at least 17 frames and the
  // image is never empty when framed.
  if (image.size() < min_image_bytes) image.resize(min_image_bytes, 0);
  const std::size_t frames = frame_count(image.size());
  // 643 frames carry at most 643 × 992 = 637856 bytes. One more byte needs 644 frames, and the
  // message names 0x4C010 + 637856 = 0xE7BB0 as the end.
  if (frames > max_frames) {
    return std::unexpected(DriverError::Invalid{fmt::format(
        "tile {} application image needs {} frames, but the secondary loader accepts at most {}; image "
        "ends beyond 0x{:x}",
        tile.physical_tile, frames, max_frames, secondary_loader_address + max_frames * frame_payload_bytes)});
  }
  const std::size_t framed = frames * frame_bytes;
  // *offset never exceeds the buffer size, because each tile adds only what passed this check, so
  // the subtraction cannot wrap. A full batch of 64 tiles at 643 frames, plus the 4096-byte table,
  // needs 42,143,744 bytes, which is below transport_bytes.
  if (framed > transport.size() - *offset) return std::unexpected(DriverError::Invalid{"tile batch exceeds transport"});
  // Table entry j is 8 bytes at j × 8: the byte offset of the tile's first frame, then its frame
  // count. 64 entries fill the first 512 bytes, before frames_offset.
  store<std::uint32_t>(transport, entry * 8, static_cast<std::uint32_t>(*offset));
  store<std::uint32_t>(transport, entry * 8 + 4, static_cast<std::uint32_t>(frames));
  write_frames(transport.subspan(*offset, framed), tile.physical_tile, image);
  *offset += framed;
  return {};
}

}  // namespace

DriverResult<Loader> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_elf) {
  auto object = txu_elf::ObjectFile::parse(bootloader_elf);
  if (!object) return std::unexpected(DriverError::Elf{zelvor::Error::from(object.error())});
  std::optional<std::vector<std::uint8_t>> segment;
  for (const txu_elf::ProgramHeader& header : object->program_headers()) {
    // Program headers of zero memory size at 0x4C000 are skipped, so only a non-empty load segment
    // there counts.
    if (header.type != pt_load || header.virtual_address != bootloader_address || header.memory_size == 0) continue;
    if (segment) return std::unexpected(DriverError::Invalid{"multiple bootloader load segments"});
    const std::span<const std::uint8_t> data = object->segment_data(header);
    segment.emplace(data.begin(), data.end());
  }
  if (!segment) return std::unexpected(DriverError::Invalid{"missing bootloader segment"});
  if (segment->size() > bootloader_max_bytes) {
    return std::unexpected(DriverError::Invalid{"bootloader exceeds descriptor area"});
  }
  // Rounds up to whole kilobytes with zeros: 1000 bytes become 1024, 4096 stays 4096, and 1025
  // becomes 2048.
  segment->resize((segment->size() + 1023) / 1024 * 1024, 0);
  return Loader(device, std::move(*segment));
}

DriverResult<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  // write_frames needs at least one byte; an empty image would yield no frames at all.
  if (image.empty()) return std::unexpected(DriverError::Invalid{"cannot frame empty tile image"});
  std::vector<std::uint8_t> frames(frame_count(image.size()) * frame_bytes);
  write_frames(frames, physical_tile, image);
  return frames;
}

DriverResult<> Loader::load(const txu_package::Application& application, std::uint32_t final_mark) const {
  const Device& device = *device_;
  // Package validation runs before any device access, so an application without tiles fails here.
  if (auto valid = application.validate(); !valid)
    return std::unexpected(DriverError::Package{std::move(valid.error())});
  const std::size_t tile_count = application.tiles.size();
  zelvor::log::event(zelvor::log::Level::Info, target, "loading application",
                     {{"tile_count", tile_count}, {"final_mark", final_mark}});
  // Only whole 64-tile batches up to 2048 tiles are loaded. 65 tiles and 2112 tiles (33 batches)
  // are refused before the device is touched.
  if (tile_count == 0 || tile_count % batch_tiles != 0 || tile_count > max_tiles) {
    return std::unexpected(DriverError::Invalid{"tile count is not complete loader batches"});
  }
  // The autoloader places the padded bootloader for tile_count tiles before any transport buffer
  // exists.
  ZELVOR_TRY(device.initialize_tile_memory(tile_count, bootloader_));
  ZELVOR_TRY(device.write_config(registers::host_buffer_setup, registers::host_buffer_setup_value));

  // A fresh anonymous mapping reads as zeros, which is the transport buffer's initial state.
  ZELVOR_TRY_ASSIGN(auto transport, HostBuffer::create(transport_bytes));
  // If attaching fails, no TransportAttachment has been built yet, so buffer 0 is not detached;
  // only the HostBuffer is released.
  ZELVOR_TRY(device.attach_buffer(0, transport.bytes()));
  // Destroyed in reverse order: the guard restores, then buffer 0 is detached, then unmapped.
  const TransportAttachment attachment{device};
  const ExchangeBufferGuard guard(device);
  // These descriptor writes ignore failures, unlike the checked steps around them.
  for (std::uint32_t k = 0; k < registers::exchange_descriptor_count; ++k) {
    (void)device.write_config(registers::exchange_descriptor_first + registers::exchange_descriptor_stride * k,
                              ExchangeBufferGuard::first_set_value);
  }

  const std::span<std::uint8_t> buffer = transport.bytes();
  std::size_t dirty = 0;  // bytes [0, dirty) may be nonzero
  const std::size_t batches = tile_count / batch_tiles;
  for (std::size_t b = 0; b < batches; ++b) {
    // A fresh mapping is all zero, so only the bytes the previous batch wrote need clearing; on
    // batch 0, dirty is 0 and nothing is cleared. This keeps bytes past the new batch's end at
    // zero when its frames take less room.
    std::memset(buffer.data(), 0, dirty);
    std::size_t offset = frames_offset;
    for (std::size_t j = 0; j < batch_tiles; ++j) {
      // Tile b × 64 + j goes into table entry j. A refused tile ends the load, with the batches
      // before it already handed over.
      ZELVOR_TRY(place_tile(application, application.tiles[b * batch_tiles + j], j, buffer, &offset));
    }
    dirty = offset;
    // The frame and table stores must be ordered before the mark store of the handshake that hands
    // the batch to the device.
    internal::full_memory_fence();
    ZELVOR_EVENT(zelvor::log::Level::Debug, target, "submitting application tile batch", {"batch", b},
                 {"first_tile", b * batch_tiles}, {"transport_bytes", offset});
    ZELVOR_TRY(handshake(device, fmt::format("bootloader batch {}", b)));
  }

  // An all-0xFF buffer is the execute sentinel. It is fenced, and sent only after the mark has
  // been seen at 0 again.
  std::memset(buffer.data(), 0xFF, buffer.size());
  internal::full_memory_fence();
  if (auto idle = device.wait_mark(registers::loader_mark, 0, mark_limit); !idle) {
    return std::unexpected(DriverError::Timeout{fmt::format("before execute sentinel: {}", idle.error().message())});
  }
  ZELVOR_TRY(handshake(device, "execute sentinel"));

  // Without an explicit mark, the batch count is used: 1472 tiles give 23 batches and mark 23.
  // set_mark refuses values of 0x10000 or more.
  const std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  ZELVOR_TRY(device.set_mark(mark));
  if (auto synced = device.wait_mark(registers::loader_mark, 0, mark_limit); !synced) {
    return std::unexpected(DriverError::Timeout{fmt::format("application initial sync: {}", synced.error().message())});
  }
  // Restores on success before logging; the guard restores once more when it goes out of scope.
  guard.restore_all();
  zelvor::log::event(zelvor::log::Level::Info, target, "application loaded and initial synchronization completed",
                     {{"tile_count", tile_count}});
  return {};
}

}  // namespace txu_driver
