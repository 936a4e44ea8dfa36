// Exchange-row inspection and schedule export.
#include "brakkel/exchange_inspection.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "txu_driver/error.hpp"
#include "txu_exchange/diagnostic/decoder.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

namespace diagnostic = txu_exchange::diagnostic;

// Caps how many rows the "longest" list keeps after sorting; the "exchangeRows" count is taken
// before the cap.
constexpr std::size_t longest_rows = 16;
// Size of the full buffer that setvbuf gives the export stream, so the whole JSON text goes out in
// large writes.
constexpr std::size_t write_buffer_bytes = 8192;

using Counts = std::array<std::size_t, 6>;  // send, sendoff, sendpic, sendpicp, standaloneControl, unknown

// One record per "exchange row" region. `words` is the decoded word count, `events` is the end
// cycle of the last decoded instruction (0 for an empty program), and `counts` uses the index
// order given by `Counts`.
struct RowRecord {
  std::size_t words = 0;
  std::uint32_t events = 0;
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  Counts counts{};
};

// A send's encoding value is used directly as its index (0 to 3, pinned by the static_assert in
// inspect_exchange_rows). IncomingControl goes to index 4 and UnknownOperation to 5. Any other
// alternative is not counted anywhere.
void count(Counts& counts, const diagnostic::PlanOperation& operation) {
  if (auto const* send = std::get_if<diagnostic::SendOperation>(&operation)) {
    counts[static_cast<std::size_t>(send->encoding)] += 1;
  } else if (std::holds_alternative<diagnostic::IncomingControl>(operation)) {
    counts[4] += 1;
  } else if (std::holds_alternative<diagnostic::UnknownOperation>(operation)) {
    counts[5] += 1;
  }
}

// Deleter that lets early returns close the file. The export releases the pointer before its own
// fclose so that it can check the result, which prevents a double close.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

// Walks the debug regions in package order. The first bad region returns its error and discards
// everything built so far. Regions with any other name are ignored.
zelvor::Result<std::string> inspect_exchange_rows(const txu_package::Application& application,
                                                  std::optional<std::uint32_t> tile) {
  static_assert(static_cast<int>(diagnostic::SendEncoding::Explicit) == 0 &&
                static_cast<int>(diagnostic::SendEncoding::PicPair) == 3);
  std::vector<RowRecord> records;
  Counts totals{};
  std::string decoded;
  for (const txu_package::DebugRegion& region : application.debug_regions) {
    if (region.name != "exchange row") continue;
    // Uses the first tile image whose physical_tile equals the region's tile.
    auto const image = std::ranges::find(application.tiles, region.tile, &txu_package::TileImage::physical_tile);
    if (image == application.tiles.end()) {
      return std::unexpected(zelvor::Error("exchange debug region refers to a missing tile"));
    }
    // The address, memory size and data size must all equal the region. A segment whose data is
    // shorter than its memory size is rejected, as the tests show.
    auto const segment = std::ranges::find_if(image->segments, [&](const txu_package::Segment& s) {
      return s.address == region.start && s.memory_size == region.size && s.data.size() == region.size;
    });
    if (segment == image->segments.end()) {
      return std::unexpected(zelvor::Error("exchange debug region has no exact package segment"));
    }
    // The word count is the data size divided by 4, so trailing bytes that do not fill a whole
    // word are dropped.
    std::vector<std::uint32_t> words(segment->data.size() / 4);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = zelvor::little_endian::load_u32(segment->data, 4 * i);
    ZELVOR_TRY_ASSIGN(auto program, zelvor::lift(diagnostic::diagnose_plan_program(words, region.start)));
    // `events` is the last instruction's end cycle, so it is the row's length in cycles rather
    // than a count of instructions.
    RowRecord record{.words = words.size(),
                     .events = program.instructions.empty() ? 0 : program.instructions.back().end_cycle,
                     .tile = region.tile,
                     .address = region.start,
                     .counts = {}};
    for (const diagnostic::DecodedPlanInstruction& instruction : program.instructions) {
      count(record.counts, instruction.operation);
    }
    // Totals cover every row, not only the requested tile and not only the rows listed in
    // "longest".
    for (std::size_t k = 0; k < totals.size(); ++k) totals[k] += record.counts[k];
    // Every region on the requested tile is listed, in package order, each as a header line
    // followed by its rendered program.
    if (tile && *tile == region.tile) {
      decoded += fmt::format("tile={} row=0x{:x} words={} events={} counts={}\n", region.tile, region.start,
                             record.words, record.events, zelvor::debug_string(record.counts));
      decoded += program.render();
    }
    records.push_back(record);
  }
  std::size_t const rows = records.size();
  // Sorts in descending order by words, then by events. For example, (4,2) comes before (2,3),
  // which comes before (2,2). The sort is not stable, so rows equal in both values have no fixed
  // order.
  std::ranges::sort(records, [](const RowRecord& a, const RowRecord& b) {
    return std::pair(a.words, a.events) > std::pair(b.words, b.events);
  });
  if (records.size() > longest_rows) records.resize(longest_rows);
  std::string longest = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const RowRecord& r = records[i];
    if (i > 0) longest += ", ";
    longest +=
        fmt::format("({}, {}, {}, {}, {})", r.words, r.events, r.tile, r.address, zelvor::debug_string(r.counts));
  }
  longest += ']';
  // `decoded` comes after the newline. When no region matched the tile it is empty, so the text
  // ends with that newline.
  return fmt::format(
      "exchangeRows={} counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]={} "
      "longest={}\n{}",
      rows, zelvor::debug_string(totals), longest, decoded);
}

zelvor::Result<std::string> export_exchange_schedule(const txu_codegen::exchange::ExchangeScheduleSnapshot& snapshot,
                                                     const std::filesystem::path& path) {
  std::string const shown = path.string();
  // Mode "wb" truncates any file that is already at `path`.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    return std::unexpected(zelvor::Error(txu_driver::os_error_text(errno)).context(fmt::format("create {}", shown)));
  }
  // setvbuf must be called before any other operation on the stream.
  std::setvbuf(file.get(), nullptr, _IOFBF, write_buffer_bytes);
  std::string const json = txu_codegen::exchange::write_snapshot_json(snapshot);
  // errno is saved right after fwrite so that a short write reports its own error. If the write
  // succeeded, a failing fclose reports the errno that fclose leaves.
  bool const written = std::fwrite(json.data(), 1, json.size(), file.get()) == json.size();
  int const code = errno;
  // On a short write, fclose is skipped by short-circuit evaluation. The unique_ptr still owns the
  // file in that case and its deleter closes it on return.
  if (!written || std::fclose(file.release()) != 0) {
    return std::unexpected(
        zelvor::Error(txu_driver::os_error_text(written ? errno : code)).context(fmt::format("write {}", shown)));
  }
  // The transfer count adds up the transfers of every phase.
  std::size_t transfers = 0;
  for (auto const& phase : snapshot.phases) transfers += phase.transfers.size();
  return fmt::format("exchangeSchedule={} tiles={} phases={} transfers={}", shown, snapshot.tile_count,
                     snapshot.phases.size(), transfers);
}

}  // namespace brakkel
