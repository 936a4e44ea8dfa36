// Word-by-word package messages for tests. Positions: byte offsets within the data section, pointer
// indices after it; empty texts and lists are left as null pointers.
#include "txu_package/testing/wire_package.hpp"

#include "txu_package/testing/wire.hpp"

namespace txu_package::testing {

namespace {

// An empty string is never written, so its pointer word stays zero (null), as the header comment
// requires.
void text(Wire& wire, std::size_t pointer, const std::string& value) {
  if (!value.empty()) wire.add_text(pointer, value);
}

void u32_list(Wire& wire, std::size_t pointer, const std::vector<std::uint32_t>& values) {
  if (!values.empty()) wire.add_u32_list(pointer, values);
}

// An empty vector leaves the pointer null. Otherwise `fill` receives the word index of each
// element, stepping data_words + pointers words, with that element's pointer section starting at
// index + data_words.
template <class T, class F>
void struct_list(Wire& wire, std::size_t pointer, const std::vector<T>& items, std::uint16_t data_words,
                 std::uint16_t pointers, F&& fill) {
  if (items.empty()) return;
  std::size_t const first =
      wire.add_struct_list(pointer, static_cast<std::uint32_t>(items.size()), data_words, pointers);
  // `fill` may allocate nested lists. This stays sound because it works with indices into the
  // Wire, not with references.
  for (std::size_t i = 0; i < items.size(); ++i) fill(first + i * (data_words + pointers), items[i]);
}

// binding (0, 4): name, element_type, shape, slices.
void bindings(Wire& wire, std::size_t pointer, const std::vector<Binding>& list) {
  // A binding has no data words, so its four pointers start at `at` itself.
  struct_list(wire, pointer, list, 0, 4, [&](std::size_t at, const Binding& binding) {
    text(wire, at + 0, binding.name);
    text(wire, at + 1, binding.element_type);
    u32_list(wire, at + 2, binding.shape);
    // region_slice (3, 0): tile @0, address @4, offset @8, size @16.
    struct_list(wire, at + 3, binding.slices, 3, 0, [&](std::size_t s, const RegionSlice& slice) {
      wire.set_u32(s, 0, slice.tile);
      wire.set_u32(s, 4, slice.address);
      wire.set_u64(s + 1, slice.offset);
      wire.set_u64(s + 2, slice.size);
    });
  });
}

// host_slice (4, 0): page @0, page_offset @8, buffer_offset @16, length @24.
void host_slices(Wire& wire, std::size_t pointer, const std::vector<HostSlice>& list) {
  struct_list(wire, pointer, list, 4, 0, [&](std::size_t s, const HostSlice& slice) {
    wire.set_u32(s, 0, slice.page);
    wire.set_u64(s + 1, slice.page_offset);
    wire.set_u64(s + 2, slice.buffer_offset);
    wire.set_u64(s + 3, slice.length);
  });
}

// profile_step_plan (3, 4): index @0, region @4, aux_a @8, kind @12 (16 bits), aux_b @16; label,
// kind_name, metadata, activities.
void profile_step(Wire& wire, std::size_t at, const ProfileStep& step) {
  wire.set_u32(at, 0, step.index);
  wire.set_u32(at, 4, step.region);
  wire.set_u32(at + 1, 0, step.aux_a);
  // Byte 12 of the data section is byte 4 of word 1; the kind is narrowed to 16 bits.
  wire.set_u16(at + 1, 4, static_cast<std::uint16_t>(step.kind));
  wire.set_u32(at + 2, 0, step.aux_b);
  text(wire, at + 3, step.label);
  text(wire, at + 4, step.kind_name);
  // With 3 data words, the pointers run from at + 3 to at + 6.
  struct_list(wire, at + 5, step.metadata, 0, 2, [&](std::size_t m, const ProfileMetadata& metadata) {
    text(wire, m + 0, metadata.key);
    text(wire, m + 1, metadata.value);
  });
  // profile_exchange_activity (2, 0): kind @0 (16 bits), detail @2, start_cycle @4, end_cycle @8,
  // flag bit 96.
  struct_list(wire, at + 6, step.activities, 2, 0, [&](std::size_t a, const ProfileExchangeActivity& activity) {
    wire.set_u16(a, 0, static_cast<std::uint16_t>(activity.kind));
    wire.set_u16(a, 2, activity.detail);
    wire.set_u32(a, 4, activity.start_cycle);
    wire.set_u32(a + 1, 0, activity.end_cycle);
    // Bit 96 of the data section is bit 32 of word 1. A false flag leaves it zero.
    if (activity.flag) wire.set_bit(a + 1, 32);
  });
}

}  // namespace

// The root struct lands at word 1, and its pointer section begins at root + root_data_words.
// Shrinking the data section therefore shifts every pointer down and drops the header fields that
// no longer fit. For example, with root_data_words 1, tile_memory_size is never written and p is
// root + 1.
std::vector<std::uint64_t> wire_package_words(const Application& application, const WireOptions& options) {
  Wire wire;
  // application (2, 12): version @0, tile_memory_base @4, tile_memory_size @8.
  std::uint16_t const data_words = options.root_data_words;
  std::size_t const root = wire.add_struct(0, data_words, 12);
  // With 0 data words, no header field is written at all.
  if (data_words >= 1) {
    wire.set_u32(root, 0, options.version);
    wire.set_u32(root, 4, options.tile_memory_base);
  }
  if (data_words >= 2) wire.set_u32(root + 1, 0, options.tile_memory_size);
  std::size_t const p = root + data_words;
  text(wire, p + 0, application.compiler_version);
  // The target comes from the options, not from the application.
  text(wire, p + 1, options.target);

  // tile_image (2, 1): physical_tile @0, entry_address @4, reserved @8, runtime_state_base @12.
  struct_list(wire, p + 2, application.tiles, 2, 1, [&](std::size_t t, const TileImage& tile) {
    wire.set_u32(t, 0, tile.physical_tile);
    wire.set_u32(t, 4, tile.entry_address);
    wire.set_u32(t + 1, 0, tile.reserved);
    wire.set_u32(t + 1, 4, tile.runtime_state_base);
    // segment (2, 1): address @0, memory_size @4, flags @8; data.
    struct_list(wire, t + 2, tile.segments, 2, 1, [&](std::size_t s, const Segment& segment) {
      wire.set_u32(s, 0, segment.address);
      wire.set_u32(s, 4, segment.memory_size);
      wire.set_u32(s + 1, 0, segment.flags);
      // A segment without data keeps a null data pointer, while memory_size still records its full
      // length.
      if (!segment.data.empty()) wire.add_data(s + 2, segment.data);
    });
  });
  bindings(wire, p + 3, application.inputs);
  bindings(wire, p + 4, application.outputs);
  bindings(wire, p + 5, application.weights);

  // host_exchange (2, 3): startup_mark @0, command_page @4, command_offset @8; pages,
  // required_pages, calls.
  const HostExchange& exchange = application.host_exchange;
  // The host exchange struct is allocated even when every field is empty, unlike the lists.
  std::size_t const h = wire.add_struct(p + 6, 2, 3);
  wire.set_u32(h, 0, exchange.startup_mark);
  wire.set_u32(h, 4, exchange.command_page);
  wire.set_u64(h + 1, exchange.command_offset);
  // host_page (2, 0): id @0, size @8.
  struct_list(wire, h + 2, exchange.pages, 2, 0, [&](std::size_t at, const HostPage& page) {
    wire.set_u32(at, 0, page.id);
    wire.set_u64(at + 1, page.size);
  });
  u32_list(wire, h + 3, exchange.required_pages);
  // host_call (2, 5): command @0, phases @4, invocations @8 stored XOR 1; name, inputs, outputs,
  // input_batch_ends, output_batch_ends.
  std::uint16_t const call_words = options.host_call_data_words;
  // host_call_data_words sets both the element stride and where the pointer section (cp) starts.
  struct_list(wire, h + 4, exchange.calls, call_words, 5, [&](std::size_t c, const HostCall& call) {
    wire.set_u32(c, 0, call.command);
    wire.set_u32(c, 4, call.phases);
    // With 1 data word there is no room for invocations, so it is omitted. Otherwise it is stored
    // XOR 1: invocations 1 is written as 0 and 3 as 2.
    if (call_words >= 2) wire.set_u32(c + 1, 0, call.invocations ^ 1u);
    std::size_t const cp = c + call_words;
    text(wire, cp + 0, call.name);
    host_slices(wire, cp + 1, call.inputs);
    host_slices(wire, cp + 2, call.outputs);
    u32_list(wire, cp + 3, call.input_batch_ends);
    u32_list(wire, cp + 4, call.output_batch_ends);
  });

  // entry_point (1, 1): reserved0 @0, reserved1 @4; name.
  struct_list(wire, p + 7, application.entry_points, 1, 1, [&](std::size_t e, const EntryPoint& entry) {
    wire.set_u32(e, 0, entry.reserved0);
    wire.set_u32(e, 4, entry.reserved1);
    text(wire, e + 1, entry.name);
  });
  // device_config_write (1, 0): address @0, value @4.
  struct_list(wire, p + 8, application.device_config_writes, 1, 0, [&](std::size_t w, const DeviceConfigWrite& write) {
    wire.set_u32(w, 0, write.address);
    wire.set_u32(w, 4, write.value);
  });
  // tile_profile_plan (1, 1): tile @0; steps.
  struct_list(wire, p + 9, application.profile_tiles, 1, 1, [&](std::size_t t, const TileProfilePlan& plan) {
    wire.set_u32(t, 0, plan.tile);
    // Steps nest inside each plan as a (3, 4) composite list, filled by profile_step.
    struct_list(wire, t + 1, plan.steps, 3, 4,
                [&](std::size_t s, const ProfileStep& step) { profile_step(wire, s, step); });
  });
  // debug_symbol (1, 1): address @0; name.
  struct_list(wire, p + 10, application.debug_symbols, 1, 1, [&](std::size_t s, const DebugSymbol& symbol) {
    wire.set_u32(s, 0, symbol.address);
    text(wire, s + 1, symbol.name);
  });
  // debug_region (2, 1): tile @0, start @4, size @8; name.
  struct_list(wire, p + 11, application.debug_regions, 2, 1, [&](std::size_t r, const DebugRegion& region) {
    wire.set_u32(r, 0, region.tile);
    wire.set_u32(r, 4, region.start);
    wire.set_u32(r + 1, 0, region.size);
    text(wire, r + 2, region.name);
  });
  // Returns a copy of the finished words.
  return wire.words();
}

std::string wire_package(const Application& application, const WireOptions& options) {
  // Frames the words as one segment.
  return Wire::frame({wire_package_words(application, options)});
}

}  // namespace txu_package::testing
