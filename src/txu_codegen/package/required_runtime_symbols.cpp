// Required runtime symbols and the work predicates behind them.
#include "txu_codegen/package/required_runtime_symbols.hpp"

#include <algorithm>

namespace txu_codegen::package {

namespace {

// Whether `matches` holds for some item of `list` or of a repeat body inside it.
template <class Predicate>
bool any_work(const low::LowProgram& program, const low::TileWorkList& list, const Predicate& matches) {
  // Depth-first over the list: the item itself is tested before its repeat body, so a repeat
  // reference can match by itself. It stops at the first match, at any nesting depth.
  for (const low::TileWorkRef& ref : program.work(list)) {
    if (matches(ref)) return true;
    if (ref.kind == low::TileWorkKind::Repeat && any_work(program, ref.repeat->body, matches)) return true;
  }
  return false;
}

template <class Predicate>
bool any_tile(const low::LowProgram& program, const Predicate& predicate) {
  // Each tile's work list is passed with the program, so the tile predicates below fit directly.
  return std::ranges::any_of(program.tiles, [&](const low::TileWorkList& list) { return predicate(program, list); });
}

}  // namespace

bool tile_has_local_copy(const low::LowProgram& program, const low::TileWorkList& list) {
  return any_work(program, list, [](const low::TileWorkRef& ref) { return ref.kind == low::TileWorkKind::LocalCopy; });
}

bool tile_has_halfword_copy(const low::LowProgram& program, const low::TileWorkList& list) {
  return any_work(program, list, [](const low::TileWorkRef& ref) {
    if (ref.kind != low::TileWorkKind::LocalCopy) return false;
    const auto* strided = ref.copy->pattern.get_if<low::copy::CopyPattern::Strided>();
    // A strided copy is judged by its row length and any other copy by its total bytes. For
    // example, a 6-byte copy gives 6 % 4 = 2, so it needs the halfword routine.
    std::uint32_t const length = strided != nullptr ? strided->row_bytes : ref.copy->bytes;
    return length % 4 != 0;
  });
}

bool tile_has_fill_zero(const low::LowProgram& program, const low::TileWorkList& list) {
  return any_work(program, list, [](const low::TileWorkRef& ref) {
    return ref.kind == low::TileWorkKind::Kernel && ref.kernel->spec().is<mid::operators::TileKernelSpec::FillZero>();
  });
}

std::vector<std::string> required_runtime_symbols(const low::LowProgram& program, bool profiling) {
  const low::graph::TileGraph& graph = *program.graph;
  // Always present, and always first in the returned order.
  std::vector<std::string> symbols = {"zelvor_static_complete"};
  if (!graph.exchange_phases.empty()) {
    // Exchanges need the barrier and the row patch. The word patch is added only when repeat runs
    // exist as well, so repeats without exchanges link no patch routine.
    symbols.insert(symbols.end(), {"zelvor_static_worker_barrier", "zelvor_static_patch_row"});
    if (!program.repeat_runs.empty()) symbols.emplace_back("zelvor_static_patch_word");
  }
  if (profiling) symbols.emplace_back("zelvor_static_sample_cycle");
  // The profile outputs are read back through host transfers too.
  if (!graph.inputs.empty() || !graph.outputs.empty() || profiling) {
    symbols.insert(symbols.end(), {"zelvor_static_host_run", "zelvor_static_repeat_call"});
  }
  // Copy routines are linked only when some tile copies. The halfword copy, when needed, goes
  // before the three copy routines that are always linked with it.
  if (any_tile(program, tile_has_local_copy)) {
    if (any_tile(program, tile_has_halfword_copy)) symbols.emplace_back("zelvor_static_copy_u16");
    symbols.insert(symbols.end(), {"zelvor_static_copy_u32", "zelvor_copy_u64", "zelvor_copy_strided_u64"});
  }
  // Fill-zero is checked separately from copies and is always the last symbol.
  if (any_tile(program, tile_has_fill_zero)) symbols.emplace_back("zelvor_fill_zero_u64");
  return symbols;
}

}  // namespace txu_codegen::package
