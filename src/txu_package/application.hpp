// The application package in memory: tile images, host-visible bindings, the host exchange, entry
// points, device configuration writes, cycle-profile plans and the debug map. The only artefact
// that passes from the compiler to the loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "txu_package/error.hpp"
#include "txu_package/profile.hpp"
#include "zelvor/unique_fd.hpp"

namespace txu_package {

// Fixed properties of every package; the file carries them as constants.
inline constexpr std::uint32_t schema_version = 5;
inline constexpr std::string_view target_name = "txu21";
inline constexpr std::uint32_t tile_memory_base = 0x4C000;
inline constexpr std::uint32_t tile_memory_size = 0x9C000;
inline constexpr std::uint32_t tile_memory_end = tile_memory_base + tile_memory_size;  // 0xE8000
// The tile number of a debug region shared by all tiles.
inline constexpr std::uint32_t shared_debug_tile = 0xFFFFFFFF;
// The most words a reader traverses in one message (1 GiB); the writer refuses larger messages. The
// profiled packages of the largest workloads at full size need more than 64 MiB, so this is above
// the 8,388,608-word default of other Cap'n Proto readers: they need a raised traversal limit.
inline constexpr std::uint64_t traversal_limit_words = std::uint64_t{1} << 27;
inline constexpr unsigned nesting_limit = 64;

// Memory contents of a tile starting at `address`; bytes past `data` up to `memory_size` are zero.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t flags = 0;  // bits of SegmentFlags, carried unchanged
  std::vector<std::uint8_t> data;

  bool operator==(const Segment&) const = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_address = 0;
  std::uint32_t reserved = 0;
  std::uint32_t runtime_state_base = 0;
  std::vector<Segment> segments;

  bool operator==(const TileImage&) const = default;
};

// One tile's piece of a binding's host bytes.
struct RegionSlice {
  std::uint32_t tile = 0;     // physical tile
  std::uint32_t address = 0;  // tile-memory address
  std::uint64_t offset = 0;   // offset in the binding's host bytes
  std::uint64_t size = 0;

  bool operator==(const RegionSlice&) const = default;
};

// A host-visible tensor.
struct Binding {
  std::string name;
  std::string element_type;  // "f8f143", "f16", "f32" or "u32"
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  // The largest offset + size over the slices (each sum saturating), 0 without slices.
  std::uint64_t host_size() const;

  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint32_t id = 0;
  std::uint64_t size = 0;

  bool operator==(const HostPage&) const = default;
};

// `length` bytes copied between a call's buffer at `buffer_offset` and a page at `page_offset`.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t buffer_offset = 0;
  std::uint64_t length = 0;

  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name;  // "initialize" or "run"
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::uint32_t invocations = 1;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::vector<std::uint32_t> input_batch_ends;   // exclusive end index into `inputs` per batch
  std::vector<std::uint32_t> output_batch_ends;  // exclusive end index into `outputs` per batch

  bool operator==(const HostCall&) const = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> required_pages;
  std::vector<HostCall> calls;

  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t reserved0 = 0;
  std::uint32_t reserved1 = 0;

  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t address = 0;
  std::uint32_t value = 0;

  bool operator==(const DeviceConfigWrite&) const = default;
};

struct DebugSymbol {
  std::string name;
  std::uint32_t address = 0;

  bool operator==(const DebugSymbol&) const = default;
};

struct DebugRegion {
  std::string name;
  std::uint32_t tile = 0;  // physical tile, or shared_debug_tile
  std::uint32_t start = 0;
  std::uint32_t size = 0;

  bool operator==(const DebugRegion&) const = default;
};

// A tile's memory as one flat image and the address it loads at.
struct FlatTileImage {
  std::uint32_t load_address = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const FlatTileImage&) const = default;
};

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;  // host bytes follow each other in this order in the run's output
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;  // sorted by address by the package builder
  std::vector<DebugRegion> debug_regions;

  // Checks internal consistency; the first broken rule gives PackageError::Invalid.
  std::expected<void, PackageError> validate() const;

  // Validates and writes the package message at the current position of `fd` and closes it; a
  // failing close fails the write. Like every reader and writer of this library that takes a
  // descriptor, it takes `fd` over and closes it in every case. Nothing is written when validation
  // fails or the message would exceed the readers' traversal limit.
  std::expected<void, PackageError> write(zelvor::UniqueFd fd) const;
  // Writes the package file at `path` through a temporary file beside it that replaces `path` only
  // once it is complete.
  std::expected<void, PackageError> write_file(const std::filesystem::path& path) const;
  // Reads and validates one package message from `fd`, which this call takes over and always closes.
  static std::expected<Application, PackageError> read(zelvor::UniqueFd fd);
  static std::expected<Application, PackageError> read_file(const std::filesystem::path& path);

  // One tile's memory contents as a flat image from its lowest segment address.
  std::expected<FlatTileImage, PackageError> tile_image(std::uint32_t physical_tile) const;
  // "name+0xoffset" for a program counter, or nothing when no debug region covers it.
  std::optional<std::string> symbolize_pc(std::uint32_t physical_tile, std::uint32_t pc) const;
  // Decodes the "profile.cycles" output binding from the run's output bytes (all output bindings'
  // host bytes one after another in the order of `outputs`).
  std::expected<ProfileReport, PackageError> profile_report(std::span<const std::uint8_t> output,
                                                            std::uint64_t clock_hz) const;

  bool operator==(const Application&) const = default;
};

// Checks one direction's batch ends of a host call against its number of slices.
std::expected<void, PackageError> validate_host_batch_ends(std::string_view call, std::string_view direction,
                                                           std::span<const std::uint32_t> ends, std::size_t slices);

}  // namespace txu_package
