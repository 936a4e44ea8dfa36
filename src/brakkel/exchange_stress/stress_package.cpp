// The services of a stress package: readback validation, failure context, live exchange state
// and the static diagnostic of one case.
#include "brakkel/exchange_stress/stress_package.hpp"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "brakkel/driver_result_text.hpp"
#include "txu_driver/error.hpp"
#include "txu_driver/tile_exception.hpp"
#include "txu_exchange/diagnostic/decoder.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/try.hpp"

namespace brakkel::exchange_stress {
namespace {

using txu_driver::DriverError;
using txu_driver::DriverResult;

// Cap on differences listed per span or row.
constexpr std::size_t listed_differences = 16;
// Passed to render_around_address as the extent of the listing around the stopped PC.
constexpr std::size_t listing_radius = 16;
constexpr std::uint32_t supervisor = 0;
// Context used for the inactive-context read of a row's program words.
constexpr std::uint32_t row_read_context = 1;

using Difference = std::tuple<std::size_t, std::uint32_t, std::uint32_t>;

template <class T>
std::string result_text(const DriverResult<T>& result) {
  std::string out;
  write_result(out, result);
  return out;
}

// Renders an optional result as None or Some(...), in the debug style of the other fields.
std::string optional_result_text(const std::optional<DriverResult<std::uint32_t>>& value) {
  if (!value) return "None";
  return "Some(" + result_text(*value) + ")";
}

// First row whose half-open [start, end) holds pc, or null; a PC in no row makes failure_context
// skip that tile.
const StressRow* row_holding(std::span<const StressRow> rows, std::uint32_t pc) {
  for (const StressRow& row : rows) {
    if (row.start <= pc && pc < row.end) return &row;
  }
  return nullptr;
}

// First row whose case_index equals the given optional; an empty optional matches a row whose own
// case_index is empty.
const StressRow* row_of_case(std::span<const StressRow> rows, std::optional<std::uint32_t> case_index) {
  for (const StressRow& row : rows) {
    if (row.case_index == case_index) return &row;
  }
  return nullptr;
}

struct StoppedRow {
  std::uint16_t logical = 0;
  std::uint16_t physical = 0;
  std::optional<std::uint32_t> case_index;
  std::uint32_t pc = 0;
};

void debug_format(std::string& out, const StoppedRow& row) {
  zelvor::write_debug(out, std::tuple(row.logical, row.physical, row.case_index, row.pc));
}

// Ok(listing) or Err(exchange error), in debug form.
struct Listing {
  std::expected<std::string, txu_exchange::ExchangeError> value;
};

void debug_format(std::string& out, const Listing& listing) {
  if (listing.value) {
    out += "Ok(";
    zelvor::write_debug(out, *listing.value);
  } else {
    out += "Err(";
    zelvor::write_debug(out, listing.value.error());
  }
  out += ')';
}

// difference_count counts every differing word, while differences keeps only the first few as
// (index, expected, read).
struct RowDiagnostic {
  StoppedRow stopped;
  std::size_t difference_count = 0;
  std::vector<Difference> differences;
  Listing listing;
};

void debug_format(std::string& out, const RowDiagnostic& d) {
  zelvor::write_debug(out, std::tuple(d.stopped.logical, d.stopped.physical, d.stopped.case_index, d.stopped.pc,
                                      d.difference_count, d.differences, d.listing));
}

// Compares the program words read back from the stopped tile with the package's copy and decodes
// the expected program around the PC; a missing row, a tile with no program in that row, or a
// failed read yields nullopt, so the row is left out of the report.
std::optional<RowDiagnostic> row_diagnostic(const StressPackage& package, const txu_driver::Device& device,
                                            const StoppedRow& stopped) {
  const StressRow* row = row_of_case(package.rows, stopped.case_index);
  if (row == nullptr) return std::nullopt;
  auto program = row->programs.find(stopped.logical);
  if (program == row->programs.end()) return std::nullopt;
  const std::vector<std::uint32_t>& expected = program->second;
  auto read = device.read_tile_words_from_inactive_context(stopped.physical, row_read_context, row->start,
                                                           static_cast<std::uint32_t>(expected.size()));
  if (!read) return std::nullopt;
  RowDiagnostic diagnostic{.stopped = stopped, .difference_count = 0, .differences = {}, .listing = {}};
  // Only the common length is compared, so a short read is not itself a difference.
  std::size_t const compared = std::min(expected.size(), read->size());
  for (std::size_t i = 0; i < compared; ++i) {
    if (expected[i] == (*read)[i]) continue;
    ++diagnostic.difference_count;
    if (diagnostic.differences.size() < listed_differences)
      diagnostic.differences.emplace_back(i, expected[i], (*read)[i]);
  }
  // The listing decodes the expected words, not the read ones; a decode error is kept in the
  // listing instead of failing.
  auto decoded = txu_exchange::diagnostic::diagnose_plan_program(expected, row->start);
  if (decoded) {
    diagnostic.listing.value = decoded->render_around_address(stopped.pc, listing_radius);
  } else {
    diagnostic.listing.value = std::unexpected(decoded.error());
  }
  return diagnostic;
}

}  // namespace

// Output holds every span's words back to back as little-endian u32 in expected_spans order: spans
// of 2 and 3 words occupy bytes 0..8 and 8..20. The first span with a difference fails the call;
// bytes past the last span are ignored.
zelvor::Result<void> StressPackage::validate_readbacks(std::span<const std::uint8_t> output) const {
  // With no spans nothing is checked and no PASS line is printed.
  if (expected_spans.empty()) return {};
  std::size_t offset = 0;
  std::size_t total_words = 0;
  for (const ExpectedSpan& span : expected_spans) {
    std::size_t const bytes = 4 * span.words.size();
    // Checked before any load so load_u32 never reads past the buffer.
    if (offset + bytes > output.size())
      return std::unexpected(zelvor::Error("paired exchange host output is truncated"));
    std::vector<Difference> differences;
    for (std::size_t i = 0; i < span.words.size(); ++i) {
      std::uint32_t const read = zelvor::little_endian::load_u32(output, offset + 4 * i);
      if (read != span.words[i] && differences.size() < listed_differences) {
        differences.emplace_back(i, span.words[i], read);
      }
    }
    if (!differences.empty()) {
      return std::unexpected(zelvor::Error(fmt::format("paired exchange corrupted logical tile {} at 0x{:x}: {}",
                                                       span.tile, span.address, zelvor::debug(differences))));
    }
    offset += bytes;
    total_words += span.words.size();
  }
  std::fputs(
      fmt::format("exchangeWide hardwareReadback=PASS spans={} words={}\n", expected_spans.size(), total_words).c_str(),
      stderr);
  std::fflush(stderr);
  return {};
}

// Records each active tile whose supervisor PC lies in a row, then appends the transfers of those
// rows' cases and a program comparison per row.
std::string StressPackage::failure_context(const txu_driver::Device& device) const {
  txu_exchange::Topology const topology = txu_exchange::Topology::t1472();
  std::vector<StoppedRow> stopped;
  // Bounded by both active_tiles and the topology so physical_ids is never indexed out of range.
  for (std::uint32_t t = 0; t < active_tiles && t < topology.tile_count(); ++t) {
    auto const logical = static_cast<std::uint16_t>(t);
    std::uint16_t const physical = topology.physical_ids()[t];
    auto pc = device.read_tile_program_counter(physical, supervisor);
    // Tiles whose PC cannot be read are skipped, not reported.
    if (!pc) continue;
    const StressRow* row = row_holding(rows, *pc);
    if (row == nullptr) continue;
    stopped.push_back({.logical = logical, .physical = physical, .case_index = row->case_index, .pc = *pc});
  }
  std::vector<std::uint32_t> cases;
  for (const StoppedRow& row : stopped) {
    // Rows without a case add no transfers; repeated cases do no harm since only membership is
    // tested below.
    if (row.case_index) cases.push_back(*row.case_index);
  }
  std::vector<std::tuple<std::uint32_t, std::uint16_t, std::vector<std::uint16_t>, std::uint32_t, std::uint32_t,
                         std::vector<std::uint32_t>>>
      entries;
  for (const Transfer& transfer : transfers) {
    if (std::ranges::find(cases, transfer.case_index) == cases.end()) continue;
    entries.emplace_back(transfer.case_index, transfer.source, transfer.destinations, transfer.words,
                         transfer.source_address, transfer.destination_addresses);
  }
  std::vector<RowDiagnostic> diagnostics;
  for (const StoppedRow& row : stopped) {
    if (auto diagnostic = row_diagnostic(*this, device, row)) diagnostics.push_back(std::move(*diagnostic));
  }
  return fmt::format("random exchange failure; stoppedRows={}; transfers={}; rowDiagnostics={}", zelvor::debug(stopped),
                     zelvor::debug(entries), zelvor::debug(diagnostics));
}

// Lists the driver state of every tile in any transfer, plus each source's paired tile where the
// topology has one, once each in ascending logical order and joined by "; ".
std::string StressPackage::live_exchange_state(const txu_driver::Device& device) const {
  txu_exchange::Topology const topology = txu_exchange::Topology::t1472();
  std::vector<std::uint16_t> tiles;
  for (const Transfer& transfer : transfers) {
    tiles.push_back(transfer.source);
    tiles.insert(tiles.end(), transfer.destinations.begin(), transfer.destinations.end());
    if (auto partner = topology.paired_logical(transfer.source)) tiles.push_back(*partner);
  }
  std::ranges::sort(tiles);
  // Sort then unique drops repeats, as a tile may take part in several transfers.
  tiles.erase(std::ranges::unique(tiles).begin(), tiles.end());
  std::string out;
  for (std::uint16_t const tile : tiles) {
    // Tiles outside the active range or the topology are skipped rather than queried.
    if (tile >= active_tiles || tile >= topology.tile_count()) continue;
    std::uint16_t const physical = topology.physical_ids()[tile];
    auto const context = device.tile_context_state(physical, supervisor);
    auto const receive_error = device.tile_exchange_receive_error(physical);
    auto const exchange = device.tile_exchange_state(physical);
    std::optional<DriverResult<std::uint32_t>> status;
    std::optional<DriverResult<std::uint32_t>> pc;
    // Status and PC are read only in context states 2 or 3; in any other state, or when the state
    // read fails, both print None.
    if (context && (*context == 2 || *context == 3)) {
      status = device.read_tile_context_status(physical, supervisor);
      pc = device.read_tile_program_counter(physical, supervisor);
    }
    std::string receive_text;
    // Formats the receive-error result, naming a failure value through
    // tile_exchange_receive_error_name.
    write_result(receive_text, receive_error, [](std::string& o, txu_driver::TileExchangeReceiveError e) {
      o += txu_driver::tile_exchange_receive_error_name(e);
    });
    if (!out.empty()) out += "; ";
    out += fmt::format("logical={} physical={} context={} ererr={} exchange={} status={} pc={}", tile, physical,
                       result_text(context), receive_text, result_text(exchange), optional_result_text(status),
                       optional_result_text(pc));
  }
  return out;
}

// One case: its transfers' addresses, offsets and timing, then each program of the case's row
// decoded in full; an unknown case or a program that fails to decode returns an error.
zelvor::Result<std::string> StressPackage::static_diagnostic(std::uint32_t case_index) const {
  const StressRow* row = row_of_case(rows, case_index);
  if (row == nullptr) {
    return std::unexpected(zelvor::Error(fmt::format("exchange diagnostic case {} is out of range", case_index)));
  }
  std::vector<std::string> lines;
  for (const Transfer& t : transfers) {
    if (t.case_index != case_index) continue;
    lines.push_back(fmt::format(
        "source={} address=0x{:x} destinations={} addresses={} words={} requestedOffset={} encodedOffset={} "
        "sender={}..{} receivers={}..{}",
        t.source, t.source_address, zelvor::debug(t.destinations), zelvor::debug(t.destination_addresses), t.words,
        t.requested_offset, t.encoded_offset, t.timing.send_start, t.timing.send_end,
        zelvor::debug(t.timing.pointer_cycles), zelvor::debug(t.timing.payload_ends)));
  }
  std::string programs;
  for (const auto& [tile, words] : row->programs) {
    // Unlike row_diagnostic, a decode failure here fails the whole diagnostic.
    ZELVOR_TRY_ASSIGN(auto decoded, zelvor::lift(txu_exchange::diagnostic::diagnose_plan_program(words, row->start)));
    programs += fmt::format("tile={} words={} events={}\n{}", tile, words.size(), decoded.horizon, decoded.render());
  }
  return fmt::format("exchangeCase={} row=0x{:x}..0x{:x}\ntransfers:\n{}\nprograms:\n{}", case_index, row->start,
                     row->end, fmt::join(lines, "\n"), programs);
}

}  // namespace brakkel::exchange_stress
