// Test fixtures of the package library.
#include "txu_package/testing/fixtures.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <stdexcept>

#include "txu_package/segment_flags.hpp"

namespace txu_package::testing {

// Builds one tile, physical tile 3, with a single segment of 16 bytes of memory and only two data
// bytes. It has no bindings, profile plans or debug map, which tests add as needed.
Application minimal_application() {
  Application application;
  application.tiles.push_back(
      TileImage{.physical_tile = 3,
                .entry_address = 0x4C010,
                .reserved = 0,
                .runtime_state_base = 0x58000,
                .segments = {Segment{.address = 0x4C010, .memory_size = 16, .flags = 0, .data = {1, 2}}}});
  return application;
}

Application full_application() {
  Application application;
  // A multi-byte character keeps non-ASCII text in the round trip.
  application.compiler_version = "zelvor 0.1.0 \xE2\x80\x93 test";  // an en dash
  std::vector<std::uint8_t> code(16);
  // The code bytes are 0xA0 to 0xAF, each one distinct, so a shifted or truncated copy is
  // detectable.
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Tile 3's runtime-state segment has 0x6E0 bytes of memory and no data, and tile 1 has a segment
  // of size zero at 0x80000, so empty segments are covered.
  application.tiles = {
      TileImage{
          .physical_tile = 3,
          .entry_address = 0x4C010,
          .reserved = 7,
          .runtime_state_base = 0x58000,
          .segments =
              {Segment{.address = 0x4C010, .memory_size = 32, .flags = SegmentFlags::code, .data = code},
               Segment{.address = 0x58000, .memory_size = 0x6E0, .flags = SegmentFlags::writable_data, .data = {}}}},
      TileImage{
          .physical_tile = 1,
          .entry_address = 0x4C010,
          .reserved = 0,
          .runtime_state_base = 0x58000,
          .segments = {Segment{.address = 0x4C010, .memory_size = 8, .flags = 0, .data = {9, 8, 7, 6, 5, 4, 3, 2}},
                       Segment{.address = 0x80000, .memory_size = 0, .flags = 0, .data = {}}}},
  };
  // Input x has shape 4x8 in f16, which is 64 bytes, split into two 32-byte slices at offsets 0
  // and 32.
  application.inputs = {Binding{.name = "x",
                                .element_type = "f16",
                                .shape = {4, 8},
                                .slices = {RegionSlice{.tile = 3, .address = 0x60000, .offset = 0, .size = 32},
                                           RegionSlice{.tile = 1, .address = 0x60000, .offset = 32, .size = 32}}}};
  // The profile slices match the plans below: tile 3 has two steps, so its slice is 4*(2+1) = 12
  // bytes; tile 1 has one step, so its slice is 8 bytes. Together they make the 20 bytes of five
  // u32 readings that shape {5} describes.
  application.outputs = {
      Binding{.name = "y", .element_type = "f32", .shape = {}, .slices = {}},
      Binding{.name = "profile.cycles",
              .element_type = "u32",
              .shape = {5},
              .slices = {RegionSlice{.tile = 3, .address = 0x586E0, .offset = 0, .size = 12},
                         RegionSlice{.tile = 1, .address = 0x586E0, .offset = 12, .size = 8}}},
  };
  // The weight slice on tile 1 sits 16 bytes into the 0x80000 page, just after the empty segment
  // there.
  application.weights = {Binding{.name = "w",
                                 .element_type = "f8f143",
                                 .shape = {16},
                                 .slices = {RegionSlice{.tile = 1, .address = 0x80010, .offset = 0, .size = 16}}}};
  // command_page 2 names the 4096-byte page, and every host slice lies in page 5.
  application.host_exchange = HostExchange{
      .startup_mark = 9,
      .command_page = 2,
      .command_offset = 8,
      .pages = {HostPage{.id = 2, .size = 4096}, HostPage{.id = 5, .size = 65536}},
      .required_pages = {2, 5},
      .calls = {HostCall{.name = "initialize",
                         .command = 1,
                         .phases = 2,
                         .invocations = 1,
                         .inputs = {HostSlice{.page = 5, .page_offset = 0, .buffer_offset = 0, .length = 64}},
                         .outputs = {},
                         .input_batch_ends = {1},
                         .output_batch_ends = {}},
                HostCall{.name = "run",
                         .command = 2,
                         .phases = 4,
                         .invocations = 3,
                         .inputs = {HostSlice{.page = 5, .page_offset = 0, .buffer_offset = 0, .length = 32},
                                    HostSlice{.page = 5, .page_offset = 32, .buffer_offset = 32, .length = 32}},
                         .outputs = {HostSlice{.page = 5, .page_offset = 64, .buffer_offset = 0, .length = 20}},
                         .input_batch_ends = {1, 2},
                         .output_batch_ends = {1}}}};
  // The second entry point has an empty name and nonzero reserved fields, so empty text and the
  // reserved values are both covered.
  application.entry_points = {EntryPoint{.name = "run", .reserved0 = 0, .reserved1 = 0},
                              EntryPoint{.name = "", .reserved0 = 1, .reserved1 = 2}};
  application.device_config_writes = {DeviceConfigWrite{.address = 0x10, .value = 0xABCD},
                                      DeviceConfigWrite{.address = 0x14, .value = 0}};
  // Tile 3's exchange step uses region 0x80000002 with a send activity followed by a partner-busy
  // activity. Tile 1's idle step carries one metadata entry whose key and value are both empty.
  application.profile_tiles = {
      TileProfilePlan{
          .tile = 3,
          .steps = {ProfileStep{.index = 0,
                                .region = 0x80000002,
                                .aux_a = 0,
                                .kind = ProfileStepKind::Exchange,
                                .aux_b = 120,
                                .label = "",
                                .kind_name = "exchange",
                                .metadata = {},
                                .activities = {ProfileExchangeActivity{.kind = ProfileActivityKind::Send,
                                                                       .start_cycle = 0,
                                                                       .end_cycle = 10,
                                                                       .detail = 7,
                                                                       .flag = true},
                                               ProfileExchangeActivity{.kind = ProfileActivityKind::PartnerBusy,
                                                                       .start_cycle = 10,
                                                                       .end_cycle = 20,
                                                                       .detail = 0,
                                                                       .flag = false}}},
                    ProfileStep{.index = 1,
                                .region = 1,
                                .aux_a = 4,
                                .kind = ProfileStepKind::Work,
                                .aux_b = 0,
                                .label = "operation.4",
                                .kind_name = "gemm",
                                .metadata = {ProfileMetadata{.key = "reason", .value = "compute"}},
                                .activities = {}}}},
      TileProfilePlan{.tile = 1,
                      .steps = {ProfileStep{.index = 0,
                                            .region = 2,
                                            .aux_a = 0,
                                            .kind = ProfileStepKind::Idle,
                                            .aux_b = 0,
                                            .label = "",
                                            .kind_name = "idle",
                                            .metadata = {ProfileMetadata{.key = "", .value = ""}},
                                            .activities = {}}}},
  };
  // The first symbol starts exactly at the shared region's start, 0x4C018.
  application.debug_symbols = {DebugSymbol{.name = "zelvor_static_start", .address = 0x4C018},
                               DebugSymbol{.name = "zelvor_static_complete", .address = 0x4C100}};
  // The shared region covers 0x4C018 up to 0x50000, and the tile-3 region at 0x70000 lies outside
  // it.
  application.debug_regions = {
      DebugRegion{.name = "device runtime", .tile = shared_debug_tile, .start = 0x4C018, .size = 0x3FE8},
      DebugRegion{.name = "generated tile program", .tile = 3, .start = 0x70000, .size = 0x100}};
  return application;
}

int memory_file(std::string_view bytes) {
  // MFD_CLOEXEC keeps the descriptor from leaking into programs started with exec, such as the
  // schema tool, and the caller owns and closes the returned descriptor.
  int const fd = ::memfd_create("txu_package_test", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  std::size_t written = 0;
  // The loop retries partial writes, and a return of 0 is treated as failure so the loop cannot
  // spin forever.
  while (written < bytes.size()) {
    ssize_t const n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) throw std::runtime_error("write failed");
    written += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  // The file position was rewound to byte 0 just above, so a reader that uses read starts at the
  // beginning.
  return fd;
}

// Reads the whole file with pread from offset 0, so it neither depends on nor moves the shared
// file position that a dup'd descriptor may have left at the end.
std::string file_contents(int fd) {
  std::string bytes;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t const n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) throw std::runtime_error("pread failed");
    // A return of 0 means end of file, so this is the only normal exit from the loop.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return bytes;
}

}  // namespace txu_package::testing
