// Snapshot problems from scheduled phases, and pending transfers from problems.
#include "txu_codegen/exchange/schedule_snapshot.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "txu_exchange/error.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::exchange {
namespace {

// Placement puts all data in [data_floor, data_ceiling).
constexpr std::uint64_t data_floor = 0x586E0;
constexpr std::uint64_t data_ceiling = 0xE7BB0;

std::unexpected<ExchangeLoweringError> invalid(std::string text) {
  return std::unexpected<ExchangeLoweringError>(ExchangeLoweringError::InvalidSnapshot{std::move(text)});
}

}  // namespace

void debug_format(std::string& out, const ExchangeScheduleDestination& destination) {
  zelvor::DebugStruct(out, "ExchangeScheduleDestination")
      .field("tile", destination.tile)
      .field("address", destination.address)
      .finish();
}

void debug_format(std::string& out, const ExchangeScheduleTransfer& transfer) {
  zelvor::DebugStruct(out, "ExchangeScheduleTransfer")
      .field("source", transfer.source)
      .field("source_addresses", transfer.source_addresses)
      .field("destinations", transfer.destinations)
      .field("words", transfer.words)
      .field("width", transfer.width)
      .finish();
}

void debug_format(std::string& out, const ExchangeScheduleProblem& problem) {
  zelvor::DebugStruct(out, "ExchangeScheduleProblem")
      .field("phase", problem.phase)
      .field("transfers", problem.transfers)
      .finish();
}

void debug_format(std::string& out, const ExchangeScheduleSnapshot& snapshot) {
  zelvor::DebugStruct(out, "ExchangeScheduleSnapshot")
      .field("schema_version", snapshot.schema_version)
      .field("tile_count", snapshot.tile_count)
      .field("phases", snapshot.phases)
      .finish();
}

ExchangeScheduleProblem schedule_problem(low::graph::ExchangePhaseId phase,
                                         std::span<const PendingTransfer> transfers) {
  // Copies each transfer's scheduled fields; partner, source shard, source offset and source
  // elements are not kept, and pending_from_problem derives them again from the topology and the
  // transfer's position.
  ExchangeScheduleProblem problem;
  problem.phase = phase.index;
  problem.transfers.reserve(transfers.size());
  for (const PendingTransfer& t : transfers) {
    ExchangeScheduleTransfer transfer;
    transfer.source = t.source;
    transfer.source_addresses = t.source_addresses;
    for (auto const& [tile, address] : t.destinations) transfer.destinations.push_back({tile, address});
    transfer.words = t.words;
    transfer.width = t.width;
    problem.transfers.push_back(std::move(transfer));
  }
  return problem;
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count) {
  std::vector<PendingTransfer> out;
  out.reserve(problem.transfers.size());
  // Checks run in a fixed order per transfer and the first failure returns at once, so a transfer
  // with several faults reports only the earliest; e.g. word count 0 with no destinations reports
  // the word count.
  std::uint32_t const p = problem.phase;
  for (std::size_t n = 0; n < problem.transfers.size(); ++n) {
    const ExchangeScheduleTransfer& t = problem.transfers[n];
    bool const paired = t.width == ExchangeItemWidth::Paired64;
    // Computed in 64 bits, so the address sums below cannot wrap: at most 4148 words gives 16592
    // bytes.
    std::uint64_t const bytes = std::uint64_t{t.words} * 4;
    // tile_count is an exclusive bound even though the message prints "0..tile_count".
    if (t.source >= tile_count) {
      return invalid(fmt::format("phase {} transfer {} has source tile {} outside 0..{}", p, n, t.source, tile_count));
    }
    if (t.words < 1 || t.words > 4148) {
      return invalid(fmt::format("phase {} transfer {} has invalid word count {}", p, n, t.words));
    }
    // Paired payloads need at least 128 words and an even count; 126 and 129 are both refused.
    if (paired && (t.words < 128 || t.words % 2 != 0)) {
      return invalid(fmt::format("phase {} transfer {} has invalid {}-word paired payload", p, n, t.words));
    }
    if (t.source_addresses.empty()) return invalid(fmt::format("phase {} transfer {} has no source addresses", p, n));
    // Paired addresses must be 8-byte aligned, Word32 ones 4-byte aligned.
    std::uint32_t const alignment_mask = paired ? 7 : 3;
    for (std::uint32_t const address : t.source_addresses) {
      if ((address & alignment_mask) != 0) {
        return invalid(fmt::format("phase {} transfer {} has unaligned source address {:#x}", p, n, address));
      }
      // A range may end at most at 0xFFFFFFFF; this runs before the data-memory check, so
      // 0xFFFFFFF0 with 4 words gives Overflow rather than the outside-memory message.
      if (address + bytes > 0xFFFFFFFFu) return std::unexpected(ExchangeLoweringError::Overflow{});
    }
    if (t.destinations.empty()) return invalid(fmt::format("phase {} transfer {} has no destinations", p, n));
    for (std::size_t d = 0; d < t.destinations.size(); ++d) {
      auto const [tile, address] = t.destinations[d];
      // Only earlier destinations are searched, so a repeated tile is reported at its second
      // occurrence; the work grows with the square of the destination count.
      bool const repeated = std::any_of(t.destinations.begin(), t.destinations.begin() + static_cast<std::ptrdiff_t>(d),
                                        [tile](const ExchangeScheduleDestination& e) { return e.tile == tile; });
      if (tile >= tile_count || tile == t.source || repeated) {
        return invalid(fmt::format("phase {} transfer {} has invalid destination tile {}", p, n, tile));
      }
      if ((address & alignment_mask) != 0) {
        return invalid(fmt::format("phase {} transfer {} has unaligned destination address {:#x}", p, n, address));
      }
      if (address + bytes > 0xFFFFFFFFu) return std::unexpected(ExchangeLoweringError::Overflow{});
    }
    // Guards the 32-bit cast of n into source_shard below.
    if (n > 0xFFFFFFFFu) return std::unexpected(ExchangeLoweringError::Overflow{});
    // A replay writes exactly where the ranges say: every range must lie in the tile memory that
    // placement gives to data, away from the runtime state and code.
    for (std::uint32_t const address : t.source_addresses) {
      // A range ending exactly at data_ceiling is accepted: 0xE7BA0 plus 16 bytes equals 0xE7BB0.
      if (address < data_floor || address + bytes > data_ceiling) {
        return invalid(
            fmt::format("phase {} transfer {} has source address {:#x} outside tile data memory", p, n, address));
      }
    }
    for (auto const& [tile, address] : t.destinations) {
      if (address < data_floor || address + bytes > data_ceiling) {
        return invalid(
            fmt::format("phase {} transfer {} has destination address {:#x} outside tile data memory", p, n, address));
      }
    }

    PendingTransfer pending;
    if (paired) {
      // Built once, on the first paired transfer of any call, and shared by later calls.
      static const txu_exchange::Topology full = txu_exchange::Topology::t1472();
      auto const partner = full.paired_logical(t.source);
      if (!partner) return std::unexpected(ExchangeLoweringError::Exchange{partner.error()});
      // The scheduler indexes its per-tile state by the partner: a source whose pair partner lies
      // beyond the snapshot's tiles (the last tile of an odd count) has no receiver pair to send with.
      if (*partner >= tile_count) {
        // Reported as an out-of-range logical tile for the source, not as a snapshot error.
        return std::unexpected(ExchangeLoweringError::Exchange{txu_exchange::ExchangeError::Tile{t.source}});
      }
      pending.partner = *partner;
    }
    pending.source = t.source;
    for (auto const& [tile, address] : t.destinations) pending.destinations.emplace_back(tile, address);
    pending.words = t.words;
    pending.width = t.width;
    pending.source_addresses = t.source_addresses;
    // The transfer's position in the problem becomes its source shard, with offset 0.
    pending.source_shard = low::graph::BlockValueId{static_cast<std::uint32_t>(n)};
    pending.source_offset = 0;
    // Runs after every other field is set, and fills source_elements from them.
    pending.refresh_source_elements();
    out.push_back(std::move(pending));
  }
  return out;
}

}  // namespace txu_codegen::exchange
