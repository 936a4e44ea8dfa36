// The bootloaders of the simulated device: each mark on 0x302C hands them the contents of host
// buffer 0, a batch of tile frames that they rebuild into tile SRAM, or the execute sentinel; the
// mark after the sentinel is the application's initial synchronization.
#pragma once

#include <cstdint>

#include "txu_sim/state.hpp"

namespace txu_sim {

// The address at which the frames of a tile image land.
inline constexpr std::uint32_t secondary_loader_address = 0x4C010;
inline constexpr std::uint32_t frame_bytes = 1024;
inline constexpr std::uint32_t frame_payload_bytes = 992;
inline constexpr std::uint32_t frame_last_flag = 0x08000000;
inline constexpr std::uint32_t batch_tiles = 64;
inline constexpr std::uint32_t batch_frames_offset = 4096;

// Reacts to a nonzero mark stored into 0x302C. Returns whether the device acknowledges it; a batch
// the bootloaders cannot take leaves the mark set and says why in state.loader.error.
bool loader_mark_written(State& state, std::uint32_t mark);

}  // namespace txu_sim
