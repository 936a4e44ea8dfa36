// Runtime routines of the simulated device: start, completion, barriers, patches, cycle samples,
// copies, fills, host phases, worker delays and assertions; every other name is a kernel.
#include "txu_sim/routines.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "txu_sim/kernels/kernels.hpp"
#include "txu_sim/state.hpp"

namespace txu_sim {

namespace {

constexpr std::uint64_t copy_base_cycles = 16;
constexpr std::uint64_t routine_cycles = 16;

std::uint32_t word(const State& state, std::uint32_t tile, std::uint32_t address) {
  return state.sram.read_u32(tile, address);
}

// Stops the tile with the fault at the routine's body address and reports Stopped, so the caller
// does not return into the program.
RoutineResult fault(RoutineCall& call, std::uint32_t exception, std::string_view what) {
  stop_with_fault(call.state, call.run, {.tile = call.run.tile, .exception = exception, .pc = call.body, .what = what});
  return RoutineResult::Stopped;
}

RoutineResult bad_address(RoutineCall& call) {
  return fault(call, exception::invalid_addr, "routine data outside SRAM");
}

// A fixed 16 cycles plus one cycle per 8 bytes. For example, 64 words (256 bytes) cost 48 cycles.
void charge_copy(RoutineCall& call, std::uint64_t bytes) { call.run.cycles += copy_base_cycles + bytes / 8; }

// Copies `count` units of `unit` bytes in ascending order, each read before it is written, so
// that overlapping copies behave as the device's. Unless the destination starts inside the source,
// no unit reads what an earlier one wrote, and the copy moves page-sized blocks.
bool copy_units(RoutineCall& call, std::uint32_t dst, std::uint32_t src, std::uint64_t count, std::uint32_t unit) {
  // Both ranges are checked before anything moves, so a rejected copy writes nothing.
  if (!data_range_ok(dst, count * unit, unit) || !data_range_ok(src, count * unit, unit)) return false;
  TileSram& memory = call.state.sram.tile(call.run.tile);
  const std::uint64_t total = count * unit;
  // When the destination lies at or below the source, each block's writes end no later than the
  // next block's reads begin, so no unread byte is overwritten. When the destination lies past the
  // end of the source, the two do not overlap at all.
  if (dst <= src || dst >= src + total) {
    std::array<std::uint8_t, TileSram::page_bytes> block;
    for (std::uint64_t done = 0; done < total; done += block.size()) {
      const std::span<std::uint8_t> bytes(block.data(), std::min<std::uint64_t>(block.size(), total - done));
      memory.read(static_cast<std::uint32_t>(src + done), bytes);
      memory.write(static_cast<std::uint32_t>(dst + done), bytes);
    }
    return true;
  }
  // When the destination starts inside the source, each unit is moved on its own, so later units
  // read what earlier ones wrote. With dst = src + 4, unit 4 and count 3, the first word is
  // repeated three times. The 8-byte buffer limits unit to 8.
  std::array<std::uint8_t, 8> buffer{};
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::span<std::uint8_t> bytes(buffer.data(), unit);
    memory.read(static_cast<std::uint32_t>(src + i * unit), bytes);
    memory.write(static_cast<std::uint32_t>(dst + i * unit), bytes);
  }
  return true;
}

// The six data words after zelvor_static_start's return word.
std::optional<std::uint32_t> start_data(const RoutineCall& call, std::uint32_t index) {
  // Empty until zelvor_static_start has run on this tile.
  if (!call.run.start_body) return std::nullopt;
  const std::uint32_t body = *call.run.start_body;
  const std::uint32_t name_bytes = word(call.state, call.run.tile, body) & 0xFFFF;
  // Skips the trap word, the name rounded up to 4 bytes, and the return word. A 19-byte name gives
  // data = body + 4 + 20 + 4 = body + 28.
  const std::uint32_t data = body + 4 + (name_bytes + 3) / 4 * 4 + 4;
  return word(call.state, call.run.tile, data + 4 * index);
}

// Keeps the body so later routines can find the start data, then blocks the tile until it is
// started.
RoutineResult start(RoutineCall& call) {
  call.run.start_body = call.body;
  call.run.wait = Wait::Start;
  return RoutineResult::Blocked;
}

RoutineResult complete(RoutineCall& call) {
  const std::optional<std::uint32_t> completion = start_data(call, 1);
  const std::uint32_t completed = word(call.state, call.run.tile, call.return_word + 4);
  // Index 1 of the start data is the address of the completion word, which is set to 1.
  if (!completion || !data_range_ok(*completion, 4, 4)) return fault(call, exception::invalid_op, "no completion word");
  call.state.sram.tile(call.run.tile).write_u32(*completion, 1);
  call.supervisor.state = context_completed;
  // Bits 4–7 of the status are replaced with invalid_pc, and the pc is set to the word after the
  // return word.
  call.supervisor.status = (call.supervisor.status & ~0xF0U) | exception::invalid_pc << 4;
  call.supervisor.pc = completed;
  call.run.wait = Wait::Stopped;
  return RoutineResult::Stopped;
}

RoutineResult patch_row(RoutineCall& call) {
  const auto& m = call.supervisor.m;
  const std::uint32_t row = m[2];
  const std::uint32_t indices = m[3];
  const std::uint32_t values = m[4];
  const std::uint32_t n = m[5];
  if (!data_range_ok(indices, std::uint64_t{n} * 4, 4) || !data_range_ok(values, std::uint64_t{n} * 4, 4)) {
    return bad_address(call);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    // Computed in 64 bits, so a large index cannot wrap around into a valid address.
    const std::uint64_t target = row + std::uint64_t{word(call.state, call.run.tile, indices + 4 * i)} * 4;
    if (target > 0xFFFFFFFF || !data_range_ok(static_cast<std::uint32_t>(target), 4, 4)) return bad_address(call);
    call.state.sram.tile(call.run.tile)
        .write_u32(static_cast<std::uint32_t>(target), word(call.state, call.run.tile, values + 4 * i));
  }
  call.run.cycles += routine_cycles + n;
  return RoutineResult::Return;
}

RoutineResult patch_word(RoutineCall& call) {
  const auto& m = call.supervisor.m;
  const std::uint32_t remaining = m[4];
  const std::uint32_t n = m[5];
  // remaining counts down from n to 1 and selects entry n - remaining. With n = 4, remaining 4
  // reads entry 0 and remaining 1 reads entry 3.
  if (remaining == 0 || remaining > n) return fault(call, exception::invalid_op, "patch index outside its table");
  const std::uint32_t entry = m[3] + 4 * (n - remaining);
  if (!data_range_ok(m[2], 4, 4) || !data_range_ok(entry, 4, 4)) return bad_address(call);
  call.state.sram.tile(call.run.tile).write_u32(m[2], word(call.state, call.run.tile, entry));
  call.run.cycles += routine_cycles;
  return RoutineResult::Return;
}

RoutineResult sample_cycle(RoutineCall& call) {
  if (!data_range_ok(call.supervisor.m[2], 4, 4)) return bad_address(call);
  call.run.cycles += routine_cycles;
  // The sample is taken after the routine's own 16 cycles are charged, so it includes them.
  call.state.sram.tile(call.run.tile).write_u32(call.supervisor.m[2], static_cast<std::uint32_t>(call.run.cycles));
  return RoutineResult::Return;
}

// Served in two forms, told apart by the word at the return address: an inline table of
// (source, destination) pairs, whose addresses lie below 0x100000 where no instruction does, or a
// counted copy of r4 half-words from r3 to r2.
RoutineResult copy_u16(RoutineCall& call) {
  auto& m = call.supervisor.m;
  const std::uint32_t link = m[10];
  const std::uint32_t entries = m[4];
  // The table form needs at least one entry, and its first source address must be below 0x100000.
  if (entries > 0 && word(call.state, call.run.tile, link) < 0x100000) {
    if (!data_range_ok(link, std::uint64_t{entries} * 8, 4)) return bad_address(call);
    for (std::uint32_t i = 0; i < entries; ++i) {
      const std::uint32_t source = word(call.state, call.run.tile, link + 8 * i);
      const std::uint32_t destination = word(call.state, call.run.tile, link + 8 * i + 4);
      if (!copy_units(call, destination, source, 1, 2)) return bad_address(call);
    }
    // Moves the return address past the table, for example by 24 bytes for 3 entries, so execution
    // resumes after it.
    m[10] = link + 8 * entries;
    charge_copy(call, std::uint64_t{entries} * 2);
    return RoutineResult::Return;
  }
  if (!copy_units(call, m[2], m[3], entries, 2)) return bad_address(call);
  charge_copy(call, std::uint64_t{entries} * 2);
  return RoutineResult::Return;
}

RoutineResult copy_u32(RoutineCall& call) {
  const auto& m = call.supervisor.m;
  if (!copy_units(call, m[2], m[3], m[4], 4)) return bad_address(call);
  charge_copy(call, std::uint64_t{m[4]} * 4);
  return RoutineResult::Return;
}

RoutineResult copy_u64(RoutineCall& call) {
  const auto& m = call.supervisor.m;
  // r4 counts groups of six 8-byte units and r5 adds single units. r4 = 2 and r5 = 1 give 13
  // units, or 104 bytes.
  const std::uint64_t words = std::uint64_t{m[4]} * 6 + m[5];
  if (!copy_units(call, m[2], m[3], words, 8)) return bad_address(call);
  charge_copy(call, words * 8);
  return RoutineResult::Return;
}

RoutineResult copy_strided_u64(RoutineCall& call) {
  const auto& m = call.supervisor.m;
  const std::uint32_t per_row = m[4];
  const std::uint32_t rows = m[5];
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint64_t dst = m[2] + std::uint64_t{row} * m[7];
    const std::uint64_t src = m[3] + std::uint64_t{row} * m[6];
    // Each row is checked only when it is reached, so the rows before a bad one are already copied
    // when the fault stops the tile.
    if (dst > 0xFFFFFFFF || src > 0xFFFFFFFF) return bad_address(call);
    if (!copy_units(call, static_cast<std::uint32_t>(dst), static_cast<std::uint32_t>(src), per_row, 8)) {
      return bad_address(call);
    }
  }
  charge_copy(call, std::uint64_t{per_row} * rows * 8);
  return RoutineResult::Return;
}

RoutineResult fill_zero_u64(RoutineCall& call) {
  const auto& m = call.supervisor.m;
  // Same count form as zelvor_copy_u64: (r3 × 6 + r4) units of 8 bytes, zeroed starting at r2.
  const std::uint64_t bytes = (std::uint64_t{m[3]} * 6 + m[4]) * 8;
  if (!data_range_ok(m[2], bytes, 8)) return bad_address(call);
  call.state.sram.tile(call.run.tile).write(m[2], std::vector<std::uint8_t>(bytes, 0));
  charge_copy(call, bytes);
  return RoutineResult::Return;
}

RoutineResult host_phases(RoutineCall& call, bool moves_data) {
  const auto& m = call.supervisor.m;
  call.run.cycles += routine_cycles;
  // A count of zero phases returns at once, without blocking.
  if (m[2] == 0) return RoutineResult::Return;
  // The tile waits in Wait::HostPhase, and its host phases run one at a time from the 12-byte
  // descriptors at the table in r3. Only the data-moving form copies a request out before
  // blocking.
  call.run.host = HostPart{.moves_data = moves_data,
                           .remaining = m[2],
                           .phase = 0,
                           .table = m[3],
                           .operation = moves_data ? m[4] : 0,
                           .resume = call.return_word,
                           .body = call.body};
  call.run.wait = Wait::HostPhase;
  // On failure the tile is already stopped by staging_fault.
  if (moves_data && !host_phase_entry_copy(call.state, call.run)) return RoutineResult::Stopped;
  return RoutineResult::Blocked;
}

RoutineResult worker_delay(RoutineCall& call) {
  call.run.cycles += call.supervisor.m[3];
  return RoutineResult::Return;
}

RoutineResult assert_equal_u32(RoutineCall& call) {
  auto& m = call.supervisor.m;
  const std::uint32_t words = m[4];
  if (!data_range_ok(m[2], std::uint64_t{words} * 4, 4) || !data_range_ok(m[3], std::uint64_t{words} * 4, 4)) {
    return bad_address(call);
  }
  for (std::uint32_t i = 0; i < words; ++i) {
    const std::uint32_t found = word(call.state, call.run.tile, m[2] + 4 * i);
    const std::uint32_t expected = word(call.state, call.run.tile, m[3] + 4 * i);
    if (found != expected) {
      // The mismatch is reported in the context registers: r0 gets the index, r1 the expected word
      // and r2 the word found.
      m[0] = i;
      m[1] = expected;
      m[2] = found;
      return fault(call, exception::rbrk, "received word differs from its reference");
    }
  }
  charge_copy(call, std::uint64_t{words} * 4);
  return RoutineResult::Return;
}

// Lets the kernels read and write a tile's SRAM through the kernels::TileMemory interface.
class SramMemory final : public kernels::TileMemory {
 public:
  explicit SramMemory(TileSram& sram) : sram_(sram) {}
  void read(std::uint32_t address, std::span<std::uint8_t> bytes) const override { sram_.read(address, bytes); }
  void write(std::uint32_t address, std::span<const std::uint8_t> bytes) override { sram_.write(address, bytes); }

 private:
  TileSram& sram_;
};

// Kernels that run on the workers through a wrapper, and the vertex their tasklet must name.
// A wrapped kernel's vertex is its name with the wrapper's prefix and suffix replaced by the
// vertex prefix: zelvor_attention_softmax_q4_k128_d64_f16 runs AttentionSoftmax_q4_k128_d64.
struct WrappedKernel {
  std::string_view prefix;
  std::string_view suffix;
  std::string_view vertex;
};
// Entries are tried in order, and the first whose prefix and suffix fit the called name decides.
constexpr std::array<WrappedKernel, 4> wrapped_kernels = {{
    {"zelvor_unpack_amp_to_row_major_f16_", "", "UnpackAmpToRowMajorF16_"},
    {"zelvor_rearrange_row_major_to_amp_f16_", "", "RearrangeRowMajorToAmpF16_"},
    {"zelvor_flash_attention_online_f16_", "", "FlashAttentionOnlineF16_"},
    {"zelvor_attention_softmax_q", "_f16", "AttentionSoftmax_q"},
}};

std::string routine_name(const State& state, std::uint32_t tile, std::uint32_t body) {
  const std::uint32_t trap = word(state, tile, body);
  const std::uint32_t length = trap & 0xFFFF;
  // An empty name means the body is not a valid trap: wrong opcode, zero length, or a name outside
  // SRAM.
  if (trap >> 24 != trap_opcode || length == 0 || !TileSram::contains(body + 4, length)) return {};
  std::string name(length, '\0');
  state.sram.read(tile, body + 4, std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size()));
  return name;
}

// A worker wrapper's data word holds its tasklet's body, which must name the wrapper's vertex.
bool tasklet_matches(const RoutineCall& call) {
  const std::uint32_t data = call.return_word + 4;
  // The check is skipped, and the kernel runs, when the data word is outside SRAM, does not hold
  // an aligned code address, or does not name a tasklet.
  if (!TileSram::contains(data, 4)) return true;
  const std::uint32_t tasklet = word(call.state, call.run.tile, data);
  if (tasklet % 4 != 0 || tasklet < code_base || tasklet >= code_end) return true;
  const std::string name = routine_name(call.state, call.run.tile, tasklet);
  if (!name.starts_with("__runTasklet_")) return true;
  for (const WrappedKernel& kernel : wrapped_kernels) {
    if (call.name.starts_with(kernel.prefix) && call.name.ends_with(kernel.suffix) &&
        call.name.size() >= kernel.prefix.size() + kernel.suffix.size()) {
      std::string_view const key =
          call.name.substr(kernel.prefix.size(), call.name.size() - kernel.prefix.size() - kernel.suffix.size());
      return name == std::string("__runTasklet_") + std::string(kernel.vertex) + std::string(key);
    }
  }
  // A tasklet that matches no wrapped kernel's name is a fault.
  return false;
}

RoutineResult kernel(RoutineCall& call) {
  if (!tasklet_matches(call)) return fault(call, exception::invalid_op, "worker wrapper names another tasklet");
  SramMemory memory(call.state.sram.tile(call.run.tile));
  const kernels::KernelOutcome outcome = kernels::run_kernel(call.name, call.supervisor.m, memory);
  switch (outcome.fault) {
    case kernels::KernelFault::None:
      break;
    case kernels::KernelFault::InvalidOp:
      return fault(call, exception::invalid_op, "trap names no routine or kernel");
    case kernels::KernelFault::InvalidAddr:
      return fault(call, exception::invalid_addr, "kernel operand outside SRAM");
  }
  call.run.cycles += outcome.cycles;
  return RoutineResult::Return;
}

// Exact names are searched before patterns, and the empty prefix matches every name. So any name
// not listed here runs as a kernel.
RoutineRegistry make_registry() {
  RoutineRegistry registry;
  registry.add("zelvor_static_start", start);
  registry.add("zelvor_static_complete", complete);
  registry.add("zelvor_static_worker_barrier", [](RoutineCall&) { return RoutineResult::Return; });
  registry.add("zelvor_static_patch_row", patch_row);
  registry.add("zelvor_static_patch_word", patch_word);
  registry.add("zelvor_static_sample_cycle", sample_cycle);
  registry.add("zelvor_static_copy_u16", copy_u16);
  registry.add("zelvor_static_copy_u32", copy_u32);
  registry.add("zelvor_copy_u64", copy_u64);
  registry.add("zelvor_copy_strided_u64", copy_strided_u64);
  registry.add("zelvor_fill_zero_u64", fill_zero_u64);
  registry.add("zelvor_static_host_run", [](RoutineCall& call) { return host_phases(call, true); });
  registry.add("zelvor_static_repeat_call", [](RoutineCall& call) { return host_phases(call, false); });
  registry.add("zelvor_static_worker_delay", worker_delay);
  registry.add("zelvor_static_assert_equal_u32", assert_equal_u32);
  registry.add_pattern("", kernel);
  return registry;
}

// The descriptor of the tile's current phase: 12 bytes at r3 + 12 x phase.
std::optional<std::array<std::uint32_t, 3>> host_descriptor(const State& state, const TileRun& run) {
  // The phase offset is added in 64 bits, so an address past 4 GiB is rejected instead of
  // wrapping.
  const std::uint64_t address = run.host.table + 12 * std::uint64_t{run.host.phase};
  if (address > 0xFFFFFFFF || !data_range_ok(static_cast<std::uint32_t>(address), 12, 4)) return std::nullopt;
  const auto at = static_cast<std::uint32_t>(address);
  return std::array{word(state, run.tile, at), word(state, run.tile, at + 4), word(state, run.tile, at + 8)};
}

bool copy_words(State& state, std::uint32_t tile, std::uint32_t dst, std::uint32_t src, std::uint32_t words) {
  const std::uint64_t bytes = std::uint64_t{words} * 4;
  if (!data_range_ok(dst, bytes, 4) || !data_range_ok(src, bytes, 4)) return false;
  std::vector<std::uint8_t> buffer(bytes);
  state.sram.read(tile, src, buffer);
  state.sram.tile(tile).write(dst, buffer);
  return true;
}

bool staging_fault(State& state, TileRun& run) {
  stop_with_fault(state, run,
                  {.tile = run.tile,
                   .exception = exception::invalid_addr,
                   .pc = run.host.body,
                   .what = "host staging copy outside SRAM"});
  return false;
}

}  // namespace

constexpr std::uint32_t host_request_window = 0x50000;

bool host_phase_entry_copy(State& state, TileRun& run) {
  const auto descriptor = host_descriptor(state, run);
  if (!descriptor) return staging_fault(state, run);
  // The top 8 bits of the second descriptor word give the word count, and bit 23 picks the window
  // at 0x50000 or 0x50008.
  const std::uint32_t words = (*descriptor)[1] >> 24;
  const std::uint32_t window = ((*descriptor)[1] >> 23 & 1) == 0 ? host_request_window : host_request_window + 8;
  if (!copy_words(state, run.tile, window, (*descriptor)[2], words)) return staging_fault(state, run);
  return true;
}

bool host_phase_exit_copy(State& state, TileRun& run) {
  const auto descriptor = host_descriptor(state, run);
  if (!descriptor) return staging_fault(state, run);
  // A zero destination in the first descriptor word means the phase copies nothing back.
  if ((*descriptor)[0] == 0) return true;
  if (!run.start_body) return staging_fault(state, run);
  const std::uint32_t name_bytes = word(state, run.tile, *run.start_body) & 0xFFFF;
  // The staging address is start data index 2, read with the same layout as start_data.
  const std::uint32_t staging = word(state, run.tile, *run.start_body + 4 + (name_bytes + 3) / 4 * 4 + 4 + 8);
  // The low 23 bits of the second descriptor word give the number of words to copy back.
  if (!copy_words(state, run.tile, (*descriptor)[0], staging, (*descriptor)[1] & 0x7FFFFF))
    return staging_fault(state, run);
  return true;
}

void RoutineRegistry::add(std::string name, Routine routine) {
  exact_.emplace_back(std::move(name), std::move(routine));
}

void RoutineRegistry::add_pattern(std::string prefix, Routine routine) {
  patterns_.emplace_back(std::move(prefix), std::move(routine));
}

// A linear search: exact names in insertion order first, then prefixes in insertion order. A null
// result means no routine handles the name.
const Routine* RoutineRegistry::find(std::string_view name) const {
  for (const auto& [exact, routine] : exact_) {
    if (exact == name) return &routine;
  }
  for (const auto& [prefix, routine] : patterns_) {
    if (name.starts_with(prefix)) return &routine;
  }
  return nullptr;
}

const RoutineRegistry& device_routines() {
  // Built once on first use, and C++ makes this initialization safe for concurrent first calls.
  static const RoutineRegistry registry = make_registry();
  return registry;
}

// The address must be a multiple of `alignment`, and the whole range must lie in tile SRAM.
bool data_range_ok(std::uint32_t address, std::uint64_t bytes, std::uint32_t alignment) {
  return address % alignment == 0 && TileSram::contains(address, bytes);
}

}  // namespace txu_sim
