// Host transfer planning: pieces, phases, staging, host calls and pages, per-tile host programs.
#include "txu_codegen/host/plan.hpp"

#include <algorithm>
#include <deque>

#include "txu_codegen/host/tile_host_program.hpp"
#include "txu_exchange/host_packets.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::host {

namespace {

using package::IntegerConversionError;
using package::PackageBuildError;

// Copied unchanged into the exchange's startup_mark at the end of plan.
constexpr std::uint32_t startup_mark = 0x17;

std::unexpected<PackageBuildError> invalid(std::string_view text) { return std::unexpected(package::invalid(text)); }

}  // namespace

// Each binding starts at the running offset, and a slice lands at that base plus its own offset.
// The binding spans up to its furthest slice end, so bindings follow each other without gaps even
// when their slices are listed out of order. Slices are cut in listing order into piece_bytes
// pieces, e.g. 10000 bytes give 4096, 4096 and 1808 at base, base+4096 and base+8192; a zero-size
// slice gives no pieces.
std::expected<std::vector<PendingTransfer>, PackageBuildError> collect(std::span<const txu_package::Binding> bindings,
                                                                       Direction direction, std::uint64_t& offset) {
  std::vector<PendingTransfer> pieces;
  for (const txu_package::Binding& binding : bindings) {
    std::uint64_t const base = offset;
    std::uint64_t size = 0;
    for (const txu_package::RegionSlice& slice : binding.slices) {
      if (slice.offset > UINT64_MAX - base) return invalid("host file offset overflow");
      std::uint64_t const position = base + slice.offset;
      // The size must fit the 32-bit length and the tile the 16-bit tile field; anything wider
      // fails as an integer conversion, not as an invalid package.
      if (slice.size > 0xFFFFFFFFu || slice.tile > 0xFFFFu) return std::unexpected(IntegerConversionError{});
      // Checked before the max below so the slice end cannot wrap.
      if (slice.offset > UINT64_MAX - slice.size) return invalid("binding size overflow");
      size = std::max(size, slice.offset + slice.size);
      auto const length = static_cast<std::uint32_t>(slice.size);
      for (std::uint32_t cut = 0; cut < length;) {
        std::uint32_t const piece = std::min(piece_bytes, length - cut);
        // Each piece's tile address must stay in 32 bits, e.g. address 0xFFFFF000 with cut 4096
        // reaches 0x100000000 and fails.
        if (std::uint64_t{slice.address} + cut > 0xFFFFFFFFu) return invalid("host tile address overflow");
        if (position > UINT64_MAX - cut) return invalid("host file offset overflow");
        pieces.push_back(PendingTransfer{.tile = static_cast<std::uint16_t>(slice.tile),
                                         .direction = direction,
                                         .tile_address = slice.address + cut,
                                         .length = piece,
                                         .buffer_offset = position + cut,
                                         .stream_address = 0,
                                         .staging_address = std::nullopt});
        cut += piece;
      }
    }
    if (size > UINT64_MAX - offset) return invalid("host binding offset overflow");
    offset += size;
  }
  return pieces;
}

// Pieces go into one queue per tile and keep their order within that tile. Each round takes the
// front of every non-empty queue in ascending tile order, so the phase count equals the most
// pieces any one tile has. A tile of rank r gets its host slice in page 1 at offset piece_bytes*r,
// and its stream address is piece_bytes*(r+1), one piece further along.
std::expected<Batches, PackageBuildError> batch(std::vector<PendingTransfer> pieces,
                                                const std::map<std::uint16_t, std::uint32_t>& ranks) {
  std::map<std::uint16_t, std::deque<PendingTransfer>> queues;
  for (PendingTransfer& piece : pieces) queues[piece.tile].push_back(std::move(piece));
  Batches batches;
  while (!queues.empty()) {
    Phase phase;
    phase.transfers.reserve(queues.size());
    for (auto it = queues.begin(); it != queues.end();) {
      PendingTransfer& piece = it->second.front();
      std::uint32_t const rank = ranks.at(piece.tile);
      if (rank >= 0x100000) return invalid("host page offset overflow");
      if (rank == 0xFFFFF) return invalid("host exchange offset overflow");
      batches.slices.push_back({1, std::uint64_t{piece_bytes} * rank, piece.buffer_offset, piece.length});
      phase.transfers.push_back(Transfer{piece.tile, piece.direction, piece.tile_address, piece.length,
                                         piece_bytes * (rank + 1), piece.staging_address});
      it->second.pop_front();
      // Drained queues are erased so the outer loop ends once every tile's pieces are placed.
      it = it->second.empty() ? queues.erase(it) : std::next(it);
    }
    if (batches.slices.size() > 0xFFFFFFFFu) return std::unexpected(IntegerConversionError{});
    // batch_ends is cumulative: tiles 5 and 9 in one phase, then tile 5 alone three times, give 2,
    // 3, 4, 5.
    batches.batch_ends.push_back(static_cast<std::uint32_t>(batches.slices.size()));
    batches.phases.push_back(std::move(phase));
  }
  return batches;
}

std::expected<HostPackagePlan, PackageBuildError> plan(std::span<const txu_package::Binding> weights,
                                                       std::span<const txu_package::Binding> inputs,
                                                       std::span<const txu_package::Binding> outputs,
                                                       std::uint16_t tile_count, std::uint32_t base,
                                                       std::span<const std::vector<AddressRange>> ranges) {
  if (ranges.size() != tile_count) return invalid("host plan has no data ranges for every tile");
  HostPackagePlan result;
  // Only empty binding lists take this path; bindings that move zero bytes still build a run call
  // and an idle program for each tile.
  if (weights.empty() && inputs.empty() && outputs.empty()) {
    result.host_programs.resize(tile_count);
    result.segments.resize(tile_count);
    result.host_program_end = base;
    return result;
  }

  // Each call's file offsets start at 0, so inputs and outputs are numbered from the start of
  // their own call's bytes.
  std::uint64_t weight_offset = 0;
  std::uint64_t input_offset = 0;
  std::uint64_t output_offset = 0;
  ZELVOR_TRY_ASSIGN(auto weight_pieces, collect(weights, Direction::HostToTile, weight_offset));
  ZELVOR_TRY_ASSIGN(auto input_pieces, collect(inputs, Direction::HostToTile, input_offset));
  ZELVOR_TRY_ASSIGN(auto output_pieces, collect(outputs, Direction::TileToHost, output_offset));

  // Every tile with a piece in any call gets a rank in ascending tile order. The same rank, and so
  // the same staging page, serves all three calls; e.g. tiles 2 and 7 get ranks 0 and 1.
  std::map<std::uint16_t, std::uint32_t> ranks;
  for (const auto* list : {&weight_pieces, &input_pieces, &output_pieces}) {
    for (const PendingTransfer& piece : *list) ranks.emplace(piece.tile, 0);
  }
  std::uint32_t next_rank = 0;
  for (auto& [tile, rank] : ranks) rank = next_rank++;

  ZELVOR_TRY_ASSIGN(auto weight_batches, batch(std::move(weight_pieces), ranks));
  ZELVOR_TRY_ASSIGN(auto input_batches, batch(std::move(input_pieces), ranks));
  ZELVOR_TRY_ASSIGN(auto output_batches, batch(std::move(output_pieces), ranks));

  // Host-to-tile pieces arrive in the staging window; the runtime copies them to their place.
  for (auto* batches : {&weight_batches, &input_batches}) {
    for (Phase& phase : batches->phases) {
      for (Transfer& transfer : phase.transfers) {
        // Runs after batch, so the host slices keep their buffer offsets; only the tile side
        // changes, and the real destination moves to staging_address.
        transfer.staging_address = transfer.tile_address;
        transfer.tile_address = staging_window;
      }
    }
  }
  // The exchange packet planners run on every transfer only to reject one they cannot encode, e.g.
  // a 10-byte piece. Their results are discarded, and host-to-tile transfers are checked at the
  // staging window.
  for (const auto* batches : {&weight_batches, &input_batches, &output_batches}) {
    for (const Phase& phase : batches->phases) {
      for (const Transfer& transfer : phase.transfers) {
        ZELVOR_TRY(transfer.direction == Direction::HostToTile
                       ? txu_exchange::plan_host_to_tile(transfer.tile, staging_window, transfer.stream_address,
                                                         transfer.length)
                       : txu_exchange::plan_tile_to_host(transfer.tile, transfer.tile_address, transfer.stream_address,
                                                         transfer.length));
      }
    }
  }

  // Every tile plans against the same phase list: weights first, then inputs, then outputs. The
  // three counts split each tile's phases into prologue, before and after, so all tiles stay in
  // step.
  std::vector<Phase> all_phases;
  all_phases.reserve(weight_batches.phases.size() + input_batches.phases.size() + output_batches.phases.size());
  for (auto* batches : {&weight_batches, &input_batches, &output_batches}) {
    all_phases.insert(all_phases.end(), batches->phases.begin(), batches->phases.end());
  }
  std::size_t const weight_phases = weight_batches.phases.size();
  std::size_t const input_phases = input_batches.phases.size();
  std::size_t const output_phases = output_batches.phases.size();

  result.host_programs.reserve(tile_count);
  result.segments.reserve(tile_count);
  result.host_program_end = base;
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    ZELVOR_TRY_ASSIGN(auto tile_plan, plan_tile(static_cast<std::uint16_t>(tile), all_phases, base, ranges[tile]));
    auto const phase = tile_plan.phases.begin();
    auto const inputs_begin = phase + static_cast<std::ptrdiff_t>(weight_phases);
    auto const outputs_begin = inputs_begin + static_cast<std::ptrdiff_t>(input_phases);
    result.host_programs.push_back(
        HostProgram{{phase, inputs_begin}, {inputs_begin, outputs_begin}, {outputs_begin, tile_plan.phases.end()}});
    result.segments.push_back(std::move(tile_plan.segments));
    // Starts at base and rises to the furthest program end of any tile.
    result.host_program_end = std::max(result.host_program_end, tile_plan.program_end);
  }

  txu_package::HostExchange& exchange = result.host_exchange;
  // The initialize call exists only when the weights produce phases. It takes two exchange phases
  // per host phase, e.g. 2 phases give 4, and the bound keeps the doubling inside 32 bits.
  if (weight_phases > 0) {
    if (weight_phases > 0x7FFFFFFFu) return std::unexpected(IntegerConversionError{});
    txu_package::HostCall initialize;
    initialize.name = "initialize";
    initialize.phases = 2 * static_cast<std::uint32_t>(weight_phases);
    initialize.inputs = std::move(weight_batches.slices);
    initialize.input_batch_ends = std::move(weight_batches.batch_ends);
    exchange.calls.push_back(std::move(initialize));
  }
  std::size_t const run_phases = input_phases + output_phases;
  if (run_phases > 0x80000000u) return std::unexpected(IntegerConversionError{});
  txu_package::HostCall run;
  run.name = "run";
  // The run call is always emitted and takes 2n-1 exchange phases for n host phases, e.g. 3 input
  // phases give 5; the bound above keeps 2n-1 at most 0xFFFFFFFF.
  run.phases = run_phases == 0 ? 0 : 2 * static_cast<std::uint32_t>(run_phases) - 1;
  run.inputs = std::move(input_batches.slices);
  run.input_batch_ends = std::move(input_batches.batch_ends);
  run.outputs = std::move(output_batches.slices);
  run.output_batch_ends = std::move(output_batches.batch_ends);
  exchange.calls.push_back(std::move(run));

  // Page 0 is one piece long and holds the command at offset 0. Page 1 holds one piece per ranked
  // tile and at least one, e.g. two ranked tiles with 4096-byte pieces give 8192 bytes; the bound
  // keeps that product inside 64 bits.
  std::uint64_t const ranked = std::max<std::uint64_t>(ranks.size(), 1);
  if (ranked >= (std::uint64_t{1} << 52)) return invalid("host page arena overflow");
  exchange.pages = {{0, piece_bytes}, {1, piece_bytes * ranked}};
  exchange.required_pages = {0, 1};
  exchange.command_offset = 0;
  exchange.command_page = 0;
  exchange.startup_mark = startup_mark;
  // Set only here, so a plan without bindings reports staging address 0.
  result.host_staging_address = staging_window;
  return result;
}

}  // namespace txu_codegen::host
