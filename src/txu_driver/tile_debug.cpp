// The tile debug interface: register-only reads of context states and exchange state, exception
// clears, and debug instructions run on a stopped context inside the stop bracket.
#include <fmt/core.h>

#include "txu_driver/device.hpp"
#include "txu_driver/validation.hpp"
#include "zelvor/try.hpp"

namespace txu_driver {

namespace {

// Tile t's debug block starts at 0x30000 + 64 * t. Tile 5119 starts at 0x7FFC0. Tile 5120 starts
// at 0x80000, which lies outside the register window and is rejected.
constexpr std::uint32_t debug_base = 0x30000;
constexpr std::uint32_t debug_block_bytes = 64;
// Contexts are numbered 0..6. Each one owns bit c of the stop-request and exception-clear masks
// and bits 2c and 2c+1 of the context-states word.
constexpr std::uint32_t contexts = 7;
// The same limit applies both to waiting for an instruction to finish and to waiting for a context
// to stop.
constexpr std::chrono::milliseconds debug_limit(100);

namespace reg {
// Bit 2c+1 of this word is treated as "stopped" for context c. Bits 27..29 hold the exchange
// receive error.
constexpr std::uint32_t context_states = 0x00;
constexpr std::uint32_t stop_request = 0x04;
constexpr std::uint32_t instruction = 0x0C;
constexpr std::uint32_t context_select = 0x10;
constexpr std::uint32_t exception_clear = 0x18;
constexpr std::uint32_t data = 0x1C;
constexpr std::uint32_t instruction_status = 0x20;
constexpr std::uint32_t control = 0x24;
constexpr std::uint32_t exchange_state0 = 0x28;
constexpr std::uint32_t exchange_state1 = 0x2C;
}  // namespace reg

namespace word {
// The M-register index is added in steps of 0x100000. Index 0 is the plain word, and
// read_tile_word_without_save uses it that way.
constexpr std::uint32_t copy_m_to_data = 0x43008070;  // + r x 0x100000
constexpr std::uint32_t load_m0_from_data = 0x41000070;
constexpr std::uint32_t load_m1_from_data = 0x41010070;
constexpr std::uint32_t load_m0_pc = 0x41000000;
constexpr std::uint32_t load_m0_status = 0x41000001;
constexpr std::uint32_t load_m0_from_sram = 0x01F01000;
constexpr std::uint32_t store_m0_to_sram = 0x4F10F000;
}  // namespace word

// The control value is written before every instruction. Bit 3 of the instruction status means the
// instruction is still running, and any of the low three bits set once it is done means it failed.
constexpr std::uint32_t control_value = 6;
constexpr std::uint32_t busy = 0x8;

// The address must be 4-byte aligned and lie in 0x4C000..0xE7FFC inclusive. So 0x4C002, 0x4BFFC
// and 0xE8000 are all rejected.
bool valid_word_address(std::uint32_t address) { return address % 4 == 0 && address >= 0x4C000 && address <= 0xE7FFC; }

DriverResult<> check_context(std::uint32_t context) {
  if (context >= contexts) return std::unexpected(DriverError::Invalid{"tile context out of range"});
  return {};
}

DriverError worker_context_required() {
  return DriverError::Invalid{"inactive SRAM diagnostic requires a worker context"};
}

}  // namespace

// Only the final address is checked, so a tile past the window fails here before any register is
// accessed. For example, tile 5120 with offset 0 gives 0x80000. A 16-bit tile keeps the sum well
// below 32-bit overflow.
DriverResult<std::uint32_t> Device::tile_register(std::uint16_t tile, std::uint32_t offset) const {
  const std::uint32_t address = debug_base + debug_block_bytes * std::uint32_t{tile} + offset;
  ZELVOR_TRY(check_register_offset(address));
  return address;
}

DriverResult<> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                std::uint32_t instruction) const {
  // Only the control offset is validated. The other registers are derived from the same base. The
  // instruction word is written last, after the context has been selected.
  ZELVOR_TRY_ASSIGN(auto control, tile_register(tile, reg::control));
  const std::uint32_t base = control - reg::control;
  io_->write32(control, control_value);
  io_->write32(base + reg::context_select, context);
  io_->write32(base + reg::instruction, instruction);
  // Time is measured and waited for through the device clock, so a manual clock can move a test
  // past the deadline without real waiting.
  const std::chrono::nanoseconds deadline = deadline_after(clock_->now(), debug_limit);
  // The status is read once before the deadline is checked, so an instruction that finishes at
  // once never pauses.
  std::uint32_t status = io_->read32(base + reg::instruction_status);
  while ((status & busy) != 0) {
    if (clock_->now() >= deadline) return std::unexpected(DriverError::Timeout{"TDI instruction"});
    clock_->pause();
    status = io_->read32(base + reg::instruction_status);
  }
  // For example, a finished status of 0x105 has low bits 5 and is reported as a failure.
  if ((status & 7) != 0) {
    return std::unexpected(DriverError::Invalid{fmt::format("TDI instruction failed with status 0x{:x}", status)});
  }
  return {};
}

// Runs body with the context stopped and then releases it. Under UnlessStopped, a context whose
// stopped bit is clear is stopped, including state 0. Under IfRunning, only state 1 is stopped.
// Either way, a context that needs no stop is read where it stands.
template <class T, class Body>
DriverResult<T> Device::with_stopped_context(std::uint16_t tile, std::uint32_t context, StopRule rule,
                                             Body&& body) const {
  ZELVOR_TRY_ASSIGN(auto stop, tile_register(tile, reg::stop_request));
  const std::uint32_t base = stop - reg::stop_request;
  const std::uint32_t state = io_->read32(base + reg::context_states) >> (2 * context) & 3;
  // The whole mask is saved so that the release can restore other contexts' stop bits exactly as
  // they were.
  const std::uint32_t old_mask = io_->read32(stop);
  const bool must_stop = rule == StopRule::UnlessStopped ? (state & 2) == 0 : state == 1;
  const std::uint32_t bit = std::uint32_t{1} << context;
  if (must_stop) {
    io_->write32(stop, old_mask | bit);
    const std::chrono::nanoseconds deadline = deadline_after(clock_->now(), debug_limit);
    while ((io_->read32(base + reg::context_states) >> (2 * context + 1) & 1) == 0) {
      // On a timeout, this returns at once with the stop request still set and without running
      // body.
      if (clock_->now() >= deadline) return std::unexpected(DriverError::Timeout{"stopping tile context"});
      clock_->pause();
    }
  }
  // The body's result, failure included, is held until the release below has been done.
  DriverResult<T> result = body();
  if (must_stop) {
    io_->write32(stop, old_mask);
    // The exception is cleared only when this bracket set the stop bit itself. For example,
    // context 0 with old mask 0 writes 1, then 0, then a clear of 1. With old mask 0x41, it writes
    // 0x41 twice and no clear.
    if ((old_mask & bit) == 0) io_->write32(base + reg::exception_clear, bit);
  }
  return result;
}

// The data register lies below control in the same block, and execute_tile_instruction has already
// validated that block.
DriverResult<std::uint32_t> Device::save_tile_m(std::uint16_t tile, std::uint32_t context, std::uint32_t index) const {
  ZELVOR_TRY(execute_tile_instruction(tile, context, word::copy_m_to_data + index * 0x100000));
  return io_->read32(debug_base + debug_block_bytes * std::uint32_t{tile} + reg::data);
}

// Any index other than 0 loads m1.
DriverResult<> Device::restore_tile_m(std::uint16_t tile, std::uint32_t context, std::uint32_t index,
                                      std::uint32_t value) const {
  io_->write32(debug_base + debug_block_bytes * std::uint32_t{tile} + reg::data, value);
  return execute_tile_instruction(tile, context, index == 0 ? word::load_m0_from_data : word::load_m1_from_data);
}

// m1 is restored before m0. If the m1 restore fails, m0 is not attempted.
DriverResult<> Device::restore_tile_m01(std::uint16_t tile, std::uint32_t context, std::uint32_t m0,
                                        std::uint32_t m1) const {
  ZELVOR_TRY(restore_tile_m(tile, context, 1, m1));
  return restore_tile_m(tile, context, 0, m0);
}

// The address goes through the data register into m1. m0 is loaded from SRAM, then copied back out
// through the data register. m0 and m1 are overwritten on the way, so callers must save them
// first.
DriverResult<std::uint32_t> Device::read_tile_word_without_save(std::uint16_t tile, std::uint32_t context,
                                                                std::uint32_t address) const {
  ZELVOR_TRY_ASSIGN(auto data, tile_register(tile, reg::data));
  io_->write32(data, address);
  for (const std::uint32_t step : {word::load_m1_from_data, word::load_m0_from_sram, word::copy_m_to_data}) {
    ZELVOR_TRY(execute_tile_instruction(tile, context, step));
  }
  return io_->read32(data);
}

// A single address is passed as a one-element span, so it shares the save and restore of the batch
// read.
DriverResult<std::uint32_t> Device::read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                                std::uint32_t address) const {
  ZELVOR_TRY_ASSIGN(auto words, read_tile_words_locked(tile, context, std::span(&address, 1)));
  return words.front();
}

// Saves m0 and m1 once, reads every address, and restores them whatever the reads gave.
DriverResult<std::vector<std::uint32_t>> Device::read_tile_words_locked(
    std::uint16_t tile, std::uint32_t context, std::span<const std::uint32_t> addresses) const {
  ZELVOR_TRY_ASSIGN(auto m0, save_tile_m(tile, context, 0));
  ZELVOR_TRY_ASSIGN(auto m1, save_tile_m(tile, context, 1));
  // A failed read keeps its error and stops the loop. The words read so far are dropped.
  DriverResult<std::vector<std::uint32_t>> words = std::vector<std::uint32_t>();
  words->reserve(addresses.size());
  for (const std::uint32_t address : addresses) {
    auto value = read_tile_word_without_save(tile, context, address);
    if (!value) {
      words = std::unexpected(std::move(value.error()));
      break;
    }
    words->push_back(*value);
  }
  // m0 and m1 are restored whether or not the reads failed.
  auto restored = restore_tile_m01(tile, context, m0, m1);
  // A read error takes precedence over a restore error. A restore failure is reported only when
  // every read succeeded.
  if (!words) return words;
  ZELVOR_TRY(std::move(restored));
  return words;
}

DriverResult<> Device::write_tile_word(std::uint16_t tile, std::uint32_t context, std::uint32_t address,
                                       std::uint32_t value) const {
  // The target address goes into m1 and the value into m0 before the store, so both registers must
  // be saved first and restored last.
  ZELVOR_TRY_ASSIGN(auto m0, save_tile_m(tile, context, 0));
  ZELVOR_TRY_ASSIGN(auto m1, save_tile_m(tile, context, 1));
  const std::uint32_t data = debug_base + debug_block_bytes * std::uint32_t{tile} + reg::data;
  io_->write32(data, address);
  ZELVOR_TRY(execute_tile_instruction(tile, context, word::load_m1_from_data));
  io_->write32(data, value);
  ZELVOR_TRY(execute_tile_instruction(tile, context, word::load_m0_from_data));
  ZELVOR_TRY(execute_tile_instruction(tile, context, word::store_m0_to_sram));
  return restore_tile_m01(tile, context, m0, m1);
}

// Status or program counter: m0 is loaded with it, copied out, and restored.
DriverResult<std::uint32_t> Device::read_tile_special(std::uint16_t tile, std::uint32_t context,
                                                      std::uint32_t load) const {
  // Only m0 is saved, because loading the special value overwrites only m0.
  ZELVOR_TRY_ASSIGN(auto m0, save_tile_m(tile, context, 0));
  ZELVOR_TRY(execute_tile_instruction(tile, context, load));
  ZELVOR_TRY_ASSIGN(auto value, save_tile_m(tile, context, 0));
  ZELVOR_TRY(restore_tile_m(tile, context, 0, m0));
  return value;
}

// The context is checked before the lock is taken and before the register lookup, so a bad context
// fails without touching the device.
DriverResult<std::uint32_t> Device::tile_context_state(std::uint16_t tile, std::uint32_t context) const {
  ZELVOR_TRY(check_context(context));
  // One lock serialises every debug operation on the device. This keeps a stop bracket and its
  // m0/m1 saves from interleaving with another thread's.
  std::lock_guard lock(*debug_lock_);
  ZELVOR_TRY_ASSIGN(auto states, tile_register(tile, reg::context_states));
  return io_->read32(states) >> (2 * context) & 3;
}

DriverResult<std::pair<std::uint32_t, std::uint32_t>> Device::tile_exchange_state(std::uint16_t tile) const {
  std::lock_guard lock(*debug_lock_);
  ZELVOR_TRY_ASSIGN(auto first, tile_register(tile, reg::exchange_state0));
  ZELVOR_TRY_ASSIGN(auto second, tile_register(tile, reg::exchange_state1));
  // The first word is read in its own statement because the order in which the pair constructor's
  // arguments are evaluated is unspecified.
  const std::uint32_t word0 = io_->read32(first);
  return std::pair(word0, io_->read32(second));
}

DriverResult<TileExchangeReceiveError> Device::tile_exchange_receive_error(std::uint16_t tile) const {
  std::lock_guard lock(*debug_lock_);
  ZELVOR_TRY_ASSIGN(auto states, tile_register(tile, reg::context_states));
  // The 3-bit field at bits 27..29 is cast to the enum. For example, 6 gives Configuration.
  return static_cast<TileExchangeReceiveError>(io_->read32(states) >> 27 & 7);
}

DriverResult<> Device::clear_tile_exception(std::uint16_t tile, std::uint32_t context) const {
  ZELVOR_TRY(check_context(context));
  std::lock_guard lock(*debug_lock_);
  ZELVOR_TRY_ASSIGN(auto clear, tile_register(tile, reg::exception_clear));
  // For example, context 6 writes 0x40.
  io_->write32(clear, std::uint32_t{1} << context);
  return {};
}

DriverResult<std::uint32_t> Device::read_tile_context_status(std::uint16_t tile, std::uint32_t context) const {
  ZELVOR_TRY(check_context(context));
  std::lock_guard lock(*debug_lock_);
  return with_stopped_context<std::uint32_t>(tile, context, StopRule::UnlessStopped,
                                             [&] { return read_tile_special(tile, context, word::load_m0_status); });
}

DriverResult<std::uint32_t> Device::read_tile_program_counter(std::uint16_t tile, std::uint32_t context) const {
  ZELVOR_TRY(check_context(context));
  std::lock_guard lock(*debug_lock_);
  return with_stopped_context<std::uint32_t>(tile, context, StopRule::UnlessStopped,
                                             [&] { return read_tile_special(tile, context, word::load_m0_pc); });
}

// The index is checked inside the body, so an out-of-range index is reported only after the
// context has been stopped and released.
DriverResult<std::uint32_t> Device::read_tile_m_register(std::uint16_t tile, std::uint32_t context,
                                                         std::uint32_t index) const {
  ZELVOR_TRY(check_context(context));
  std::lock_guard lock(*debug_lock_);
  return with_stopped_context<std::uint32_t>(
      tile, context, StopRule::UnlessStopped, [&]() -> DriverResult<std::uint32_t> {
        if (index > 15) return std::unexpected(DriverError::Invalid{"M register index out of range"});
        return save_tile_m(tile, context, index);
      });
}

// This always reads through context 0. The address is checked before the lock and before any
// register access.
DriverResult<std::uint32_t> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) const {
  if (!valid_word_address(address)) {
    return std::unexpected(DriverError::Invalid{fmt::format("invalid tile memory address 0x{:x}", address)});
  }
  std::lock_guard lock(*debug_lock_);
  return with_stopped_context<std::uint32_t>(tile, 0, StopRule::UnlessStopped,
                                             [&] { return read_tile_word_from_context(tile, 0, address); });
}

DriverResult<> Device::write_tile_word_from_stopped_context(std::uint16_t tile, std::uint32_t context,
                                                            std::uint32_t address, std::uint32_t value) const {
  ZELVOR_TRY(check_context(context));
  if (!valid_word_address(address))
    return std::unexpected(DriverError::Invalid{"tile memory write address is invalid"});
  std::lock_guard lock(*debug_lock_);
  return with_stopped_context<void>(tile, context, StopRule::UnlessStopped,
                                    [&] { return write_tile_word(tile, context, address, value); });
}

// Context 0 is rejected first. The context's upper bound is checked by the address-list variant.
DriverResult<std::vector<std::uint32_t>> Device::read_tile_words_from_inactive_context(std::uint16_t tile,
                                                                                       std::uint32_t context,
                                                                                       std::uint32_t start,
                                                                                       std::uint32_t count) const {
  if (context == 0) return std::unexpected(worker_context_required());
  // Capping count at 0x3FFFFFFF keeps 4 * count within 32 bits, since the cap gives 0xFFFFFFFC.
  if (count > 0x3FFFFFFF) return std::unexpected(DriverError::Invalid{"tile diagnostic size overflow"});
  std::uint32_t end = 0;
  if (__builtin_add_overflow(start, 4 * count, &end)) {
    return std::unexpected(DriverError::Invalid{"tile diagnostic range overflow"});
  }
  // end is exclusive. For example, start 0xE7FFC with count 2 gives end 0xE8004, which is
  // rejected, while count 1 gives end 0xE8000, which is allowed.
  if (start % 4 != 0 || start < 0x4C000 || end > 0xE8000) {
    return std::unexpected(DriverError::Invalid{fmt::format("invalid tile memory range 0x{:x}..0x{:x}", start, end)});
  }
  std::vector<std::uint32_t> addresses(count);
  for (std::uint32_t i = 0; i < count; ++i) addresses[i] = start + 4 * i;
  return read_tile_words_at_addresses_from_inactive_context(tile, context, addresses);
}

// IfRunning stops only a running worker. An idle or already stopped worker is read with no stop
// request and no exception clear.
DriverResult<std::vector<std::uint32_t>> Device::read_tile_words_at_addresses_from_inactive_context(
    std::uint16_t tile, std::uint32_t context, std::span<const std::uint32_t> addresses) const {
  if (context == 0) return std::unexpected(worker_context_required());
  ZELVOR_TRY(check_context(context));
  for (const std::uint32_t address : addresses) {
    if (!valid_word_address(address)) {
      return std::unexpected(DriverError::Invalid{"invalid tile memory address in diagnostic read"});
    }
  }
  std::lock_guard lock(*debug_lock_);
  return with_stopped_context<std::vector<std::uint32_t>>(
      tile, context, StopRule::IfRunning, [&] { return read_tile_words_locked(tile, context, addresses); });
}

}  // namespace txu_driver
