// Batches of tile frames rebuilt into tile SRAM, the execute sentinel and the final mark.
#include "txu_sim/loader.hpp"

#include <algorithm>
#include <span>

#include <fmt/core.h>

#include "txu_sim/execution.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_sim {

namespace {

using zelvor::little_endian::load_u32;

// Host buffer 0 is the transport buffer. Without it the span is empty, and take_batch reports "no
// transport buffer" because 0 < batch_frames_offset.
std::span<const std::uint8_t> transport_buffer(const State& state) {
  auto found = state.kernel.host_buffers.find(0);
  if (found == state.kernel.host_buffers.end()) return {};
  return {reinterpret_cast<const std::uint8_t*>(found->second.address), found->second.length};
}

bool is_sentinel(std::span<const std::uint8_t> buffer) {
  // Only the entry table (64 entries of 8 bytes) must be all 0xFF. take_batch has already ensured
  // the buffer holds at least that much.
  const std::size_t table = std::min<std::size_t>(buffer.size(), batch_tiles * 8);
  return std::all_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(table),
                     [](std::uint8_t byte) { return byte == 0xFF; });
}

void mark_loaded(LoaderState& loader, std::uint32_t tile) {
  // loaded grows on demand. A tile sent again in a later batch is recorded once, and loaded_tiles
  // keeps the order of first loading.
  if (loader.loaded.size() <= tile) loader.loaded.resize(tile + 1, false);
  if (loader.loaded[tile]) return;
  loader.loaded[tile] = true;
  loader.loaded_tiles.push_back(tile);
}

// Checks every frame of one table entry and writes its payload into the tile's SRAM. Returns the
// reason the entry cannot be taken, or "".
std::string take_entry(State& state, std::span<const std::uint8_t> buffer, std::uint32_t entry) {
  // Each entry holds two little-endian words: the frame offset and the frame count. A count of
  // zero marks an unused entry.
  const std::uint32_t offset = load_u32(buffer, entry * 8);
  const std::uint32_t frames = load_u32(buffer, entry * 8 + 4);
  if (frames == 0) return "";
  // The sum is done in 64 bits so that a large offset or count cannot wrap. For example, offset
  // 4096 with 1 frame needs at least 5120 bytes.
  if (offset < batch_frames_offset || std::uint64_t{offset} + std::uint64_t{frames} * frame_bytes > buffer.size()) {
    return fmt::format("batch entry {} lies outside the transport buffer", entry);
  }
  // The tile is read from the first frame's header. The loop below then requires every frame to
  // name the same tile.
  const std::uint32_t tile = load_u32(buffer, offset + 4);
  if (tile >= max_tiles) return fmt::format("batch entry {} names tile {}", entry, tile);
  // For example, 400 frames would need 400 * 992 bytes from 0x4C010.
  if (std::uint64_t{secondary_loader_address} + std::uint64_t{frames} * frame_payload_bytes > sram_end) {
    return fmt::format("tile {} image of {} frames ends beyond SRAM", tile, frames);
  }
  for (std::uint32_t k = 0; k < frames; ++k) {
    const std::span<const std::uint8_t> frame = buffer.subspan(offset + std::size_t{k} * frame_bytes, frame_bytes);
    const std::uint32_t flags = k + 1 == frames ? frame_last_flag : 0;
    // A frame is valid only if word 0 holds its index, word 1 the tile, word 2 the last flag (on
    // the final frame only), word 3 zero, and bytes 1008 to 1023 are all 0xFF. Bytes 16 to 1007
    // are the 992-byte payload.
    if (load_u32(frame, 0) != k || load_u32(frame, 4) != tile || load_u32(frame, 8) != flags ||
        load_u32(frame, 12) != 0 ||
        !std::all_of(frame.begin() + 1008, frame.end(), [](std::uint8_t byte) { return byte == 0xFF; })) {
      return fmt::format("frame {} of tile {} is malformed", k, tile);
    }
  }
  // Writing starts only after every frame of this entry has passed its checks. Entries that come
  // earlier in the same batch have already been written.
  TileSram& memory = state.sram.tile(tile);
  for (std::uint32_t k = 0; k < frames; ++k) {
    memory.write(secondary_loader_address + k * frame_payload_bytes,
                 buffer.subspan(offset + std::size_t{k} * frame_bytes + 16, frame_payload_bytes));
  }
  mark_loaded(state.loader, tile);
  return "";
}

bool take_batch(State& state, std::span<const std::uint8_t> buffer) {
  if (buffer.size() < batch_frames_offset) {
    state.loader.error = "no transport buffer";
    return false;
  }
  if (is_sentinel(buffer)) {
    // The bootloaders jump to the entry stub of every loaded image.
    state.loader.phase = LoadPhase::Started;
    start_loaded_tiles(state);
    return true;
  }
  for (std::uint32_t entry = 0; entry < batch_tiles; ++entry) {
    // The first failing entry stops the batch, which is then neither counted nor moves the phase.
    if (std::string error = take_entry(state, buffer, entry); !error.empty()) {
      state.loader.error = fmt::format("batch {}: {}", state.loader.batches, error);
      return false;
    }
  }
  state.loader.phase = LoadPhase::Batches;
  state.loader.batches += 1;
  return true;
}

}  // namespace

bool loader_mark_written(State& state, std::uint32_t mark) {
  LoaderState& loader = state.loader;
  // Without bootloaders nothing reads the transport buffer; the mark is simply acknowledged.
  if (state.autoloader.tiles == 0) return true;
  // The phases run Idle or Batches, then Started once the sentinel is taken, then Synchronized on
  // the next mark. After that, marks are acknowledged with no effect.
  switch (loader.phase) {
    case LoadPhase::Idle:
    case LoadPhase::Batches:
      return take_batch(state, transport_buffer(state));
    case LoadPhase::Started:
      // The first mark after the sentinel is kept as final_mark.
      loader.final_mark = mark;
      loader.phase = LoadPhase::Synchronized;
      initial_synchronization(state);
      return true;
    case LoadPhase::Synchronized:
      return true;
  }
  return true;
}

}  // namespace txu_sim
