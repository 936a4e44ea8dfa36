// Mark register hooks of the simulated device.
#include "txu_sim/marks.hpp"

#include <cstdint>

#include "txu_sim/device.hpp"
#include "txu_sim/execution.hpp"
#include "txu_sim/loader.hpp"

namespace txu_sim {

namespace {

// Each store first drops any read countdown left by an earlier mark. A zero value, or a mark
// record that does not acknowledge, stays in the register as written. Otherwise the register is
// cleared at once when reads_before_acknowledge is 0, or after that many reads through mark_read.
void mark_written(State& state, std::uint32_t offset, std::uint32_t value) {
  MarkRegister* mark = state.mark(offset);
  mark->pending_reads = 0;
  if (value == 0 || !mark->acknowledges) return;
  // When loader_mark_written rejects the value, the value stays stored and no acknowledgement is
  // scheduled.
  if (offset == loader_mark_register && !loader_mark_written(state, value)) return;
  if (offset == exchange_mark_register && state.execution.started) {
    // The step engine clears the mark when the tiles have taken it.
    if (mark->reads_before_acknowledge == 0) host_mark_written(state);
    return;
  }
  if (mark->reads_before_acknowledge == 0) {
    state.registers[offset / 4] = 0;
  } else {
    mark->pending_reads = mark->reads_before_acknowledge;
  }
}

// Returns the value held before any clearing. With reads_before_acknowledge 2, the second read
// still sees the mark and clears it, and the third read sees 0.
std::uint32_t mark_read(State& state, std::uint32_t offset, std::uint32_t stored) {
  MarkRegister* mark = state.mark(offset);
  if (mark->pending_reads > 0) {
    mark->pending_reads -= 1;
    if (mark->pending_reads == 0) state.registers[offset / 4] = 0;
  }
  return stored;
}

}  // namespace

void install_mark_hooks(Device& device) {
  for (std::uint32_t offset : {loader_mark_register, exchange_mark_register}) {
    device.on_write(offset, mark_written);
    device.on_read(offset, mark_read);
  }
}

}  // namespace txu_sim
