// Tile-program cycle estimate: phase traffic, copy and kernel costs, and the superstep walk.
#include "txu_codegen/low/superstep/tile_graph_cycles.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "txu_codegen/estimate/cycles/exchange_endpoint_cycles.hpp"
#include "txu_codegen/estimate/primitive.hpp"
#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/low/copy/copy_spans.hpp"
#include "txu_codegen/low/expand/copies.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::low::superstep {

using estimate::program::ProgramCycles;
using low::expand::ExpansionError;
using low::graph::BlockOperation;
using zelvor::saturating_add;
using zelvor::saturating_mul;

namespace {

// An empty counter list counts as 0, so a Timeline of zero tiles yields zero cycles.
std::uint64_t maximum(const std::vector<std::uint64_t>& counters) {
  return counters.empty() ? 0 : *std::max_element(counters.begin(), counters.end());
}

// Message cost floor of a phase: 160 cycles per message of its busiest endpoint.
constexpr std::uint64_t message_cycles = 160;

// The spans of views by their storage and extents: replicas of one shard receive identical views,
// so a phase computes each distinct view's spans once.
struct SpanKey {
  // The key holds pointers into the graph's values and views. Equality and hashing look through
  // them, so distinct values with equal format and extents share one cache entry.
  const mid::layout::TensorFormat* format;
  const std::vector<mid::layout::ShardExtent>* shard;
  const std::vector<mid::layout::ShardExtent>* view;
  bool physical;

  friend bool operator==(const SpanKey& a, const SpanKey& b) {
    // Compares the same fields that SpanKeyHash hashes, so keys that compare equal also hash
    // equal.
    return a.physical == b.physical && *a.format == *b.format && *a.shard == *b.shard && *a.view == *b.view;
  }
};

struct SpanKeyHash {
  std::size_t operator()(const SpanKey& key) const noexcept {
    std::size_t seed = internal::hash_values(*key.format, key.physical);
    internal::hash_range(seed, *key.shard);
    internal::hash_range(seed, *key.view);
    return seed;
  }
};

// Reached when an exchange names a phase that has no cycle entry; the process stops instead of
// reading past the span.
[[noreturn]] void missing_phase_cycles() {
  std::fputs("exchange phase without scheduled cycles\n", stderr);
  std::abort();
}

}  // namespace

// Example from the one-phase test: prefix maximum 304 (tile 1), base 1000 and current maximum 290
// give 1594.
std::uint64_t Timeline::cycles() const {
  return saturating_add(saturating_add(maximum(prefix), synchronized ? base : 0), maximum(current));
}

void Timeline::add_compute(std::uint16_t tile, std::uint64_t cycles) {
  // Compute before the first exchange goes to `prefix`, and compute after it goes to `current`.
  // `at` throws for a tile outside the timeline.
  auto& counters = synchronized ? current : prefix;
  counters.at(tile) = saturating_add(counters.at(tile), cycles);
}

void Timeline::add_exchange(std::uint64_t cycles) {
  // The first exchange only sets `base`, since the compute before it is kept in `prefix`. Each
  // later exchange first closes the open superstep: base + max(current) + cycles.
  base = synchronized ? saturating_add(saturating_add(base, maximum(current)), cycles) : cycles;
  synchronized = true;
  std::fill(current.begin(), current.end(), 0);
  exchange = saturating_add(exchange, cycles);
}

void Timeline::add_repeat(const Timeline& body, std::uint32_t count) {
  // A zero count changes nothing, not even the exchange total.
  if (count == 0) return;
  auto& counters = synchronized ? current : prefix;
  const std::size_t tiles = std::min(counters.size(), body.prefix.size());
  // A body that never exchanges is pure per-tile compute, so each tile adds `count` times its own
  // total. For example, 3 + 3 × 5 = 18.
  if (!body.synchronized) {
    for (std::size_t t = 0; t < tiles; ++t)
      counters[t] = saturating_add(counters[t], saturating_mul(count, body.prefix[t]));
    return;
  }
  // The first iteration's head runs on the outer timeline's open counters, before the body's first
  // exchange.
  for (std::size_t t = 0; t < tiles; ++t) counters[t] = saturating_add(counters[t], body.prefix[t]);
  // For each tile, the last iteration's tail and the next iteration's head fall into one
  // superstep. `wrap` is the slowest tile of that joined superstep.
  std::uint64_t wrap = 0;  // the superstep that joins one iteration's tail to the next one's head
  for (std::size_t t = 0; t < std::min(body.current.size(), body.prefix.size()); ++t) {
    wrap = std::max(wrap, saturating_add(body.current[t], body.prefix[t]));
  }
  // One full iteration, measured from one first exchange to the next. Example: base 1000 with tile
  // 0 doing 10 before and 20 after gives wrap 30 and iteration 1030. Four iterations then give
  // base 1000 + 3 × 1030 = 4090.
  const std::uint64_t iteration = saturating_add(body.base, wrap);
  std::uint64_t new_base = saturating_add(body.base, saturating_mul(count - 1, iteration));
  // An outer timeline that was already synchronized closes its open superstep, which now includes
  // the body's head, into the base before the body's first exchange.
  if (synchronized) new_base = saturating_add(new_base, saturating_add(base, maximum(current)));
  synchronized = true;
  base = new_base;
  std::fill(current.begin(), current.end(), 0);
  // The last iteration's tail stays open as the outer timeline's current superstep.
  for (std::size_t t = 0; t < std::min(current.size(), body.current.size()); ++t) current[t] = body.current[t];
  exchange = saturating_add(exchange, saturating_mul(count, body.exchange));
}

std::uint64_t copy_cycles(const low::graph::LocalCopy& copy) {
  if (const auto* strided = copy.pattern.get_if<low::copy::CopyPattern::Strided>()) {
    // Rows are priced in groups of six, and each of a group's six row slots costs 6 cycles per
    // 8-byte word plus 5. For example, 7 rows of 24 bytes give 2 groups of 23-cycle slots: 288 +
    // 12 × 23.
    const std::uint64_t groups = zelvor::ceil_div(strided->rows, 6);
    const std::uint64_t row = 6 * zelvor::ceil_div(strided->row_bytes, 8) + 5;
    return saturating_add(estimate::cycles::local_copy_cycles, saturating_mul(6 * groups, row));
  }
  // Contiguous copies cost the fixed copy cost plus one cycle per started 8-byte word, so 64 bytes
  // give 296 and 65 give 297.
  return estimate::cycles::local_copy_cycles + zelvor::ceil_div(copy.bytes, 8);
}

std::uint64_t kernel_cycles(const low::graph::KernelRun& run) {
  // Uses the stored extents, padding included, rather than the logical ones.
  const auto padded_shape = [](const low::graph::ShardView& view) {
    std::vector<std::uint32_t> dims;
    dims.reserve(view.extents.size());
    for (const auto& extent : view.extents) dims.push_back(extent.stored());
    return txu_codegen::graph::TensorShape(std::move(dims));
  };
  const auto& accesses = run.requirements().accesses;
  std::vector<mid::layout::TensorType> inputs;
  // Operands and access formats are paired by position up to the shorter list. An operand with no
  // views is skipped, and only its first view sets the shape.
  for (std::size_t i = 0; i < std::min(run.operands.size(), accesses.size()); ++i) {
    if (run.operands[i].views.empty()) continue;
    inputs.push_back(mid::layout::TensorType{padded_shape(run.operands[i].views.front()), accesses[i].format});
  }
  const mid::layout::TensorType output{padded_shape(run.output), run.requirements().output};
  return estimate::primitive::kernel_cycles(run.spec(), inputs, output);
}

std::expected<estimate::traffic::ExchangeEndpointTraffic, ExpansionError> phase_traffic(
    const low::graph::TileGraph& graph, const low::graph::ExchangePhase& phase) {
  estimate::traffic::ExchangeEndpointTraffic traffic;
  // The cache lives for one phase only, so the keys' pointers into `graph` stay valid for its
  // whole life.
  std::unordered_map<SpanKey, std::vector<storage::ByteSpan>, SpanKeyHash> cache;
  // The spans of `view` of `value`, computed once per distinct storage and view.
  const auto spans_of = [&](const low::graph::BlockValue& value, const low::graph::ShardView& view,
                            bool physical) -> std::expected<const std::vector<storage::ByteSpan>*, ExpansionError> {
    const SpanKey key{&value.tensor.format, &value.extents, &view.extents, physical};
    // The returned pointer stays valid across later emplaces, because unordered_map never moves
    // its elements on rehash.
    if (auto found = cache.find(key); found != cache.end()) return &found->second;
    auto spans = physical ? low::expand::copies::view_byte_spans(value, view)
                          : low::expand::copies::logical_view_byte_spans(value, view);
    if (!spans) return std::unexpected(ExpansionError::Storage{spans.error()});
    return &cache.emplace(key, std::move(*spans)).first->second;
  };
  for (const low::graph::LogicalExchange& exchange : phase.transfers) {
    // The exchange decides whether both sides are measured in physical or in logical byte spans.
    const bool physical = exchange.span_order(graph.values);
    const low::graph::BlockValue& source = graph.values.at(exchange.source.shard.index);
    ZELVOR_TRY_ASSIGN(auto source_spans, spans_of(source, exchange.source, physical));
    std::uint64_t bytes = 0;
    // The source's total byte count is charged in full to each destination.
    for (const auto& span : *source_spans) bytes += span.length;
    std::uint64_t most_messages = 0;
    for (const low::graph::ShardView& view : exchange.destinations) {
      const low::graph::BlockValue& destination = graph.values.at(view.shard.index);
      ZELVOR_TRY_ASSIGN(auto destination_spans, spans_of(destination, view, physical));
      std::uint64_t messages = 0;
      auto walked = low::copy::for_each_copy_span(
          *source_spans, *destination_spans, [&](std::uint32_t, std::uint32_t, std::uint32_t length) {
            messages =
                saturating_add(messages, zelvor::ceil_div(length, estimate::cycles::exchange_row_capacity_bytes));
          });
      if (!walked) return std::unexpected(ExpansionError::Storage{walked.error()});
      // Incoming traffic is counted at each destination's own tile.
      traffic.add_incoming(destination.tile, bytes, messages);
      most_messages = std::max(most_messages, messages);
    }
    // Outgoing traffic is recorded at index source.tile / 2, so tiles 2k and 2k+1 add to one
    // counter. It counts the bytes once and the largest per-destination message count.
    traffic.add_outgoing(static_cast<std::uint16_t>(source.tile / 2), bytes, most_messages);
  }
  return traffic;
}

Timeline region(const low::graph::TileGraph& graph, const low::graph::BlockRegion& operations,
                std::span<const std::uint64_t> phase_cycles) {
  // Every region, including each repeat body, gets a fresh timeline over all tiles. add_repeat
  // then folds the body into its parent.
  Timeline timeline(graph.tile_count);
  for (const BlockOperation& operation : operations) {
    operation.visit(
        [&](const BlockOperation::Exchange& exchange) {
          if (exchange.phase.index >= phase_cycles.size()) missing_phase_cycles();
          timeline.add_exchange(phase_cycles[exchange.phase.index]);
        },
        [&](const BlockOperation::LocalCopy& copy) {
          timeline.add_compute(copy.tile, copy_cycles(graph.local_copies.at(copy.copy.index)));
        },
        [&](const BlockOperation::Kernel& kernel) {
          timeline.add_compute(kernel.tile, kernel_cycles(graph.kernel_runs.at(kernel.run)));
        },
        [&](const BlockOperation::Repeat& repeat) {
          // A zero-count body is not walked at all.
          if (repeat.repeat->count == 0) return;
          timeline.add_repeat(region(graph, repeat.repeat->body, phase_cycles), repeat.repeat->count);
        },
        // Diagnostic checkpoints are left out of the estimate.
        [](const BlockOperation::Checkpoint&) {});
  }
  return timeline;
}

std::expected<ProgramCycles, ExpansionError> program_cycles(
    const low::graph::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles) {
  std::vector<std::uint64_t> estimated;
  std::span<const std::uint64_t> cycles_by_phase;
  if (phase_cycles) {
    // Extra entries beyond the graph's phases are allowed; a shorter list aborts.
    if (phase_cycles->size() < graph.exchange_phases.size()) missing_phase_cycles();
    cycles_by_phase = *phase_cycles;
  } else {
    estimated.reserve(graph.exchange_phases.size());
    for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
      ZELVOR_TRY_ASSIGN(auto traffic, phase_traffic(graph, phase));
      // A phase costs at least 160 cycles per message of its busiest endpoint, or more when the
      // endpoint model's price is higher.
      estimated.push_back(std::max(estimate::cycles::exchange_endpoint_cycles(traffic, 1),
                                   saturating_mul(message_cycles, traffic.maximum_messages())));
    }
    cycles_by_phase = estimated;
  }
  const Timeline timeline = region(graph, graph.body, cycles_by_phase);
  // Returns the total cycles together with the part of them spent in exchange phases.
  return ProgramCycles{timeline.cycles(), timeline.exchange};
}

}  // namespace txu_codegen::low::superstep
