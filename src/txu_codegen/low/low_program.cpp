// Resolution of work items against the projected program and their debug forms.
#include "txu_codegen/low/low_program.hpp"

#include <cassert>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low {

// Appends the enumerator's name; a value outside the listed five matches no case and appends
// nothing.
void debug_format(std::string& out, TileWorkKind kind) {
  switch (kind) {
    case TileWorkKind::Exchange:
      out += "Exchange";
      return;
    case TileWorkKind::LocalCopy:
      out += "LocalCopy";
      return;
    case TileWorkKind::Kernel:
      out += "Kernel";
      return;
    case TileWorkKind::Repeat:
      out += "Repeat";
      return;
    case TileWorkKind::Checkpoint:
      out += "Checkpoint";
      return;
  }
}

void debug_format(std::string& out, const TileWork& work) {
  // Checkpoints print as a struct with operation and parity. Other kinds print as Kind(payload),
  // for example Kernel(7), without parity, which their constructors set to 0.
  if (work.kind == TileWorkKind::Checkpoint) {
    zelvor::DebugStruct(out, "Checkpoint").field("operation", work.payload).field("parity", work.parity).finish();
    return;
  }
  debug_format(out, work.kind);
  out += '(';
  zelvor::write_debug(out, work.payload);
  out += ')';
}

// Copies kind, payload and parity, and sets only the pointer matching the kind. Bounds are checked
// by `assert` only.
TileWorkRef LowProgram::resolve(const TileWork& item) const {
  TileWorkRef ref{item.kind, item.payload, item.parity, nullptr, nullptr, nullptr};
  switch (item.kind) {
    case TileWorkKind::LocalCopy:
      assert(item.payload < graph->local_copies.size());
      ref.copy = &graph->local_copies[item.payload];
      break;
    case TileWorkKind::Kernel:
      assert(item.payload < graph->kernel_runs.size());
      ref.kernel = &graph->kernel_runs[item.payload];
      break;
    case TileWorkKind::Repeat:
      assert(item.payload < repeat_runs.size());
      // This pointer refers into `repeat_runs`, so it is invalidated if that vector reallocates.
      ref.repeat = &repeat_runs[item.payload];
      break;
    case TileWorkKind::Exchange:
    // Exchanges and checkpoints carry only their payload.
    case TileWorkKind::Checkpoint:
      break;
  }
  return ref;
}

}  // namespace txu_codegen::low
