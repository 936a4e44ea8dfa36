// The paired-width stress builder: option checks, the case matrix, one phase builder per case,
// the rows with their idle row, every tile's exchange steps, the tile data, the expected spans
// with their output bindings, and the package build.
#include "brakkel/exchange_stress/build_wide.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "brakkel/exchange_stress/build.hpp"
#include "txu_codegen/exchange/lowered_exchanges.hpp"
#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/rules.hpp"
#include "txu_exchange/topology.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::exchange_stress {
namespace {

using txu_exchange::ExchangeError;

// Addresses at or above this bound count as interleaved in element_size, which gives them
// 0x8000-byte elements instead of 0x4000.
constexpr std::uint32_t interleaved_start = 0x80000;
// Inclusive bounds of check_payload. The upper one passes that check, but its 33184 bytes exceed
// even a 0x8000 interleaved element, so wide_case rejects it for every case.
constexpr std::uint32_t min_payload_words = 128;
constexpr std::uint32_t max_payload_words = 8296;
// Used by check_options and as the outer message of check_lone_receivers, so every tile fault
// reports this one message.
constexpr std::string_view invalid_tiles = "paired 64-bit diagnostic has invalid source or receiver-pair tiles";

// Base addresses that a case reads from and writes to; the name goes into the case's result line.
struct Bank {
  std::uint32_t source_region;
  std::uint32_t destination_region;
  std::string_view name;
};

// Case c uses entry c / 4, so cases 0–3 use the first entry and cases 12–15 the last.
constexpr std::array<Bank, 4> banks = {{
    {0x65000, 0x60000, "standard->standard"},
    {0x88000, 0x98000, "interleaved->interleaved"},
    {0x65000, 0x98000, "standard->interleaved"},
    {0x88000, 0x60000, "interleaved->standard"},
}};

// For example, 0x88000 is interleaved and gets 0x8000, while 0x65000 gets 0x4000.
constexpr std::uint32_t element_size(std::uint32_t region) { return region >= interleaved_start ? 0x8000 : 0x4000; }

zelvor::Error failure(std::string_view message) { return zelvor::Error(std::string(message)); }

// The checks run in a fixed order and the first failure is returned: active tile count, case
// range, mask width, then the tile layout.
zelvor::Result<void> check_options(const WideArguments& a) {
  if (a.active_tiles < 4)
    return std::unexpected(failure("the paired 64-bit exchange matrix requires at least four active tiles"));
  // The 64-bit sum stops a huge count from wrapping. First case 2 with 0xFFFFFFFF cases would sum
  // to 1 in 32 bits and pass.
  if (a.first_case >= wide_case_count || a.cases == 0 || std::uint64_t{a.first_case} + a.cases > wide_case_count) {
    return std::unexpected(failure("the paired 64-bit exchange matrix selects cases from 0..16"));
  }
  if (a.receiver_mask > 3) return std::unexpected(failure("paired 64-bit receiver mask must fit in two bits"));
  // Clamping 2 × pairs and the end to 0xFFFF keeps every receiver id within uint16. run recomputes
  // the same end, so receivers_ is exactly the range checked here.
  std::uint32_t const span = std::min<std::uint32_t>(2u * a.pairs, 0xFFFF);
  std::uint32_t const end = std::min<std::uint32_t>(a.first_destination + span, 0xFFFF);
  // Receivers form the half-open range [first_destination, end).
  auto const inside = [&](std::uint32_t t) { return t >= a.first_destination && t < end; };
  // The tile paired with the source by index. It too must be active and must not be one of the
  // receivers.
  std::uint32_t const neighbour = a.source ^ 1u;
  // An even first destination keeps each receiver pair aligned as (even, odd). Requiring end <=
  // active_tiles keeps every receiver inside the active count.
  if (a.pairs == 0 || a.source >= a.active_tiles || neighbour >= a.active_tiles || a.first_destination % 2 != 0 ||
      end > a.active_tiles || inside(a.source) || inside(neighbour)) {
    return std::unexpected(failure(invalid_tiles));
  }
  return {};
}

// Only the tile of a receiver pair that the source reaches first selects the pair's source in its
// row; its partner follows that selection. A mask that keeps the later tile alone leaves it with a
// receive pointer and no source, unless explicit paired-receive settings name the sending pair.
zelvor::Result<void> check_lone_receivers(const WideArguments& a, const txu_exchange::Topology& topology) {
  // Mask 0 keeps no receiver and mask 3 keeps both tiles of a pair. Only masks 1 and 2 can leave
  // one tile of a pair alone.
  if (a.explicit_configuration || a.receiver_mask == 0 || a.receiver_mask == 3) return {};
  // Mask 1 keeps the even tile of each pair and mask 2 the odd one, matching the bit p % 2 that
  // add_case tests.
  std::uint32_t const kept = a.receiver_mask == 1 ? 0 : 1;
  for (std::uint32_t pair = 0; pair < a.pairs; ++pair) {
    auto const tile = static_cast<std::uint16_t>(a.first_destination + 2 * pair + kept);
    // The first kept tile that is not early fails. The error carries invalid_tiles outside and a
    // cause naming the tile and its partner.
    ZELVOR_TRY_ASSIGN(auto early, zelvor::lift(topology.paired_receiver_is_early(tile, a.source)));
    if (!early) {
      return std::unexpected(zelvor::Error(
          std::string(invalid_tiles),
          failure(fmt::format("logical tile {} would receive without logical tile {}, which selects the source of "
                              "their pair; --exchange-wide-explicit-config lets it receive alone",
                              tile, tile ^ 1u))));
    }
  }
  return {};
}

// The count must be even because the transfer moves 64-bit items, half as many as words.
zelvor::Result<void> check_payload(std::uint32_t words) {
  if (words < min_payload_words || words % 2 != 0 || words > max_payload_words) {
    return std::unexpected(failure("paired 64-bit exchange payload must contain 128..=8296 even u32 words"));
  }
  return {};
}

// Bytes are written least significant first: 0x64000000 becomes 00 00 00 64.
std::vector<std::uint8_t> little_endian(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * words.size());
  for (std::uint32_t const w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return bytes;
}

// A participating step is active and starts with a sync. Every step built here omits a4..a7 and
// has no worker barrier; run turns the omission off only for the idle step.
txu_codegen::ExchangeStep exchange_step(std::vector<std::uint32_t> words, std::uint32_t address, bool participates) {
  txu_codegen::ExchangeStep step;
  step.words = std::move(words);
  step.address = address;
  step.active = participates;
  step.leading_sync = participates;
  step.omit_a4_a7 = true;
  step.worker_barrier = false;
  return step;
}

// The working state of one build.
class WideBuilder {
 public:
  // arguments_ and lines_ are held by reference and must outlive the builder. tile_count_ is fixed
  // from the topology it owns.
  WideBuilder(const WideArguments& arguments, txu_exchange::Topology topology, std::vector<std::string>& lines)
      : arguments_(arguments),
        topology_(std::move(topology)),
        tile_count_(static_cast<std::uint16_t>(topology_.tile_count())),
        lines_(lines) {}

  // Call once. It fills payload_ and receivers_, which add_case reads, and then moves layout_ out.
  zelvor::Result<WideLayout> run();

 private:
  zelvor::Result<void> add_case(std::uint32_t c);
  void add_data(std::uint16_t tile, std::uint32_t address, std::vector<std::uint8_t> bytes);
  void add_span(std::uint16_t tile, std::uint32_t address);

  const WideArguments& arguments_;
  txu_exchange::Topology topology_;
  std::uint16_t tile_count_;
  std::vector<std::string>& lines_;
  // The payload words back every expected span; their little-endian bytes are the source data and
  // size the zeroed receive buffers.
  std::vector<std::uint32_t> payload_;
  std::vector<std::uint8_t> payload_bytes_;
  // Logical receiver ids in ascending order; a receiver's position p selects mask bit p % 2.
  std::vector<std::uint16_t> receivers_;
  WideLayout layout_;
  // Keyed by (tile, address), so cases that share an address place their data and span only once.
  std::set<std::pair<std::uint16_t, std::uint32_t>> with_data_;
  std::set<std::pair<std::uint16_t, std::uint32_t>> with_span_;
  // Start of the next case row. Each case advances it to the 8-byte boundary after its row end.
  std::uint32_t row_address_ = wide_first_case_row;
};

// Only the first bytes given for a (tile, address) pair are kept; later calls for the same pair
// are ignored.
void WideBuilder::add_data(std::uint16_t tile, std::uint32_t address, std::vector<std::uint8_t> bytes) {
  if (!with_data_.emplace(tile, address).second) return;
  layout_.data.push_back({.payload = std::move(bytes), .address = address, .tile = tile});
}

void WideBuilder::add_span(std::uint16_t tile, std::uint32_t address) {
  if (!with_span_.emplace(tile, address).second) return;
  // Every span expects the whole payload, at the source as well as at each kept receiver.
  layout_.expected_spans.push_back({.words = payload_, .address = address, .tile = tile});
}

zelvor::Result<void> WideBuilder::add_case(std::uint32_t c) {
  WideArguments const& a = arguments_;
  // The transfer is counted in 64-bit items: 256 words are 128 items.
  std::uint32_t const items = a.payload_words / 2;
  // A misfit fails before this case records anything, so the rows, steps and lines of earlier
  // cases stay.
  ZELVOR_TRY_ASSIGN(auto geometry, wide_case(c, a.payload_words));

  // The rows of the transfer with its source and destination addresses.
  ZELVOR_TRY_ASSIGN(auto rows, zelvor::lift(topology_.paired_multicast(a.source, receivers_, items)));
  // Writes this case's source and destination addresses into the rows built for this transfer.
  ZELVOR_TRY(zelvor::lift(txu_exchange::patch_sender_address(rows.sender_row, geometry.source_address)));
  ZELVOR_TRY(zelvor::lift(patch_wide_receiver_rows(rows.receiver_rows, geometry.destination_address)));

  // One phase of its own: the source's partner is held while the pair sends.
  txu_exchange::PhaseProgramBuilder phase(tile_count_, zelvor::WorkerPool::shared_default());
  ZELVOR_TRY_ASSIGN(auto partner, zelvor::lift(topology_.paired_logical(a.source)));
  std::array<std::uint16_t, 1> const held{partner};
  // Finds the first offset from 0 at which the transfer fits with the partner held, then appends
  // it there.
  ZELVOR_TRY_ASSIGN(auto offset,
                    zelvor::lift(phase.earliest_transfer_offset(a.source, held, receivers_, rows, items, 0)));
  ZELVOR_TRY_ASSIGN(auto timing,
                    zelvor::lift(phase.append_transfer_at(a.source, held, receivers_, rows, offset, items)));
  ZELVOR_TRY_ASSIGN(auto finished, zelvor::lift(phase.finish()));
  std::vector<std::optional<std::vector<std::uint32_t>>>& programs = finished.programs;
  for (auto& program : programs) {
    // The sync word is prepended before masking, so every kept program starts with it.
    if (program) program->insert(program->begin(), txu_codegen::exchange_sync_word);
  }

  // Masked receivers drop their programs; with all active, every absent program is the idle row.
  std::vector<bool> configured(tile_count_, false);
  for (std::size_t p = 0; p < receivers_.size(); ++p) {
    std::uint16_t const r = receivers_[p];
    // Example: with receivers [2, 3, 4, 5], tiles 2 and 4 (positions 0 and 2) test bit 0, and
    // tiles 3 and 5 test bit 1.
    if (((a.receiver_mask >> (p % 2)) & 1u) == 0) {
      programs.at(r).reset();
    } else if (programs.at(r)) {
      // Only kept receivers that still have a program are marked, and only when explicit
      // configuration was asked for.
      configured[r] = a.explicit_configuration;
    }
  }
  if (a.all_active) {
    for (auto& program : programs) {
      // The idle row already begins with the sync word, so nothing is prepended. This also covers
      // tiles beyond the active count.
      if (!program) program = wide_idle_row();
    }
  }

  // The row.
  std::size_t longest = 1;
  StressRow row{.case_index = c, .programs = {}, .start = row_address_, .end = 0};
  for (std::size_t t = 0; t < programs.size(); ++t) {
    if (!programs[t]) continue;
    longest = std::max(longest, programs[t]->size());
    row.programs.emplace(static_cast<std::uint16_t>(t), *programs[t]);
  }
  // Fails when the longest program would pass the diagnostic row region.
  ZELVOR_TRY_ASSIGN(auto end, wide_row_end(row_address_, longest));
  row.end = end;
  layout_.rows.push_back(std::move(row));

  // One exchange step per tile.
  ZELVOR_TRY_ASSIGN(auto source_physical, zelvor::lift(topology_.physical(a.source)));
  // This id of the sending pair's partner is handed to configured receivers as control_a1.
  std::uint16_t const sending_partner = txu_exchange::pair_partner_id(source_physical);
  for (std::uint16_t t = 0; t < tile_count_; ++t) {
    auto& steps = layout_.programs[t].steps;
    if (!programs[t]) {
      // A tile without a program still gets an inactive step at this row's address, so every tile
      // has one step per row.
      steps.emplace_back(exchange_step(txu_codegen::exchange::inactive_exchange_program(), row_address_, false));
      continue;
    }
    txu_codegen::ExchangeStep step = exchange_step(std::move(*programs[t]), row_address_, true);
    if (configured[t]) {
      ZELVOR_TRY_ASSIGN(auto early, zelvor::lift(topology_.paired_receiver_is_early(t, a.source)));
      step.control_a1 = sending_partner;
      // control_a3 is 1 when the source reaches this receiver first in its pair, and 2 otherwise.
      step.control_a3 = early ? 1 : 2;
    }
    steps.emplace_back(std::move(step));
  }

  // The source payload and the cleared receive buffers, each placed once; their expected spans.
  add_data(a.source, geometry.source_address, payload_bytes_);
  if (a.validate) add_span(a.source, geometry.source_address);
  for (std::size_t p = 0; p < receivers_.size(); ++p) {
    std::uint16_t const r = receivers_[p];
    // Every receiver buffer is cleared, including masked ones; spans are added only for kept
    // receivers under validate.
    add_data(r, geometry.destination_address, std::vector<std::uint8_t>(payload_bytes_.size(), 0));
    if (a.validate && ((a.receiver_mask >> (p % 2)) & 1u) != 0) add_span(r, geometry.destination_address);
  }

  // Both receivers share one destination address, and the offsets are recorded as 0.
  layout_.transfers.push_back(
      {.destinations = receivers_,
       .destination_addresses = std::vector<std::uint32_t>(receivers_.size(), geometry.destination_address),
       .timing = std::move(timing),
       .case_index = c,
       .source_address = geometry.source_address,
       .words = a.payload_words,
       .requested_offset = 0,
       .encoded_offset = 0,
       .source = a.source});
  lines_.push_back(fmt::format(
      "exchangeWide case={} region={} sourceElement={} destinationElement={} source={} "
      "destinations={}",
      c, geometry.region, geometry.source_element, geometry.destination_element, a.source, zelvor::debug(receivers_)));
  // Rounds up to a multiple of 8: an end of 0x5C01C gives 0x5C020.
  row_address_ = (end + 7) & ~std::uint32_t{7};
  return {};
}

zelvor::Result<WideLayout> WideBuilder::run() {
  WideArguments const& a = arguments_;
  // Built before any case, since add_span copies payload_ and add_data copies payload_bytes_.
  payload_ = wide_payload(a.payload_words);
  payload_bytes_ = little_endian(payload_);
  std::uint32_t const end =
      std::min<std::uint32_t>(a.first_destination + std::min<std::uint32_t>(2u * a.pairs, 0xFFFF), 0xFFFF);
  for (std::uint32_t t = a.first_destination; t < end; ++t) receivers_.push_back(static_cast<std::uint16_t>(t));

  // One program per topology tile, not per active tile.
  layout_.programs.resize(tile_count_);
  std::vector<std::uint32_t> const idle = wide_idle_row();
  StressRow idle_row{.case_index = std::nullopt,
                     .programs = {},
                     .start = wide_idle_row_address,
                     .end = static_cast<std::uint32_t>(wide_idle_row_address + 4 * idle.size())};
  for (std::uint16_t t = 0; t < tile_count_; ++t) {
    layout_.programs[t].tile = t;
    idle_row.programs.emplace(t, idle);
    txu_codegen::ExchangeStep step = exchange_step(idle, wide_idle_row_address, true);
    // Only the idle step writes a4..a7, with a4 set to 0; case steps omit them and keep that
    // setting.
    step.omit_a4_a7 = false;
    step.control_a4 = 0;
    layout_.programs[t].steps.emplace_back(std::move(step));
  }
  layout_.rows.push_back(std::move(idle_row));

  // Cases are laid out in order. The first failure returns, and lines_ keeps the lines of the
  // cases before it.
  for (std::uint32_t c = a.first_case; c < a.first_case + a.cases; ++c) {
    ZELVOR_TRY(add_case(c));
  }

  // Bindings follow span order, so binding i reads span i on its physical tile, sized 4 bytes per
  // word.
  for (std::size_t i = 0; i < layout_.expected_spans.size(); ++i) {
    const ExpectedSpan& span = layout_.expected_spans[i];
    ZELVOR_TRY_ASSIGN(auto physical, zelvor::lift(topology_.physical(span.tile)));
    auto const words = static_cast<std::uint32_t>(span.words.size());
    layout_.bindings.push_back(
        {.name = fmt::format("paired-result-{}", i),
         .element_type = "u32",
         .shape = {words},
         .slices = {{.tile = physical, .address = span.address, .offset = 0, .size = 4ull * words}}});
  }
  return std::move(layout_);
}

}  // namespace

std::vector<std::uint32_t> wide_idle_row() {
  return {txu_codegen::exchange_sync_word, 0x40A00000, txu_codegen::exchange_return_word};
}

std::vector<std::uint32_t> wide_payload(std::uint32_t words) {
  std::vector<std::uint32_t> payload(words);
  // The product wraps modulo 2^32.
  for (std::uint32_t i = 0; i < words; ++i) payload[i] = (i * 0x9E3779B9u) ^ 0x64000000u;
  return payload;
}

zelvor::Result<WideCase> wide_case(std::uint32_t c, std::uint32_t words) {
  // c must be below 16; banks.at throws std::out_of_range beyond that.
  const Bank& bank = banks.at(c / 4);
  std::uint32_t const source_size = element_size(bank.source_region);
  std::uint32_t const destination_size = element_size(bank.destination_region);
  std::uint64_t const bytes = 4ull * words;
  // Slot is 0 for cases 0–7 and 1 for cases 8–15. Slot 1 moves both buffers up one payload length,
  // so it must fit two payloads.
  std::uint32_t const slot = c >> 3;
  // Example: 4096 words are 0x4000 bytes, which fill a standard element at slot 0 but need 0x8000
  // at slot 1, so only cases below 8 fit.
  if ((slot + 1) * bytes > std::min(source_size, destination_size)) {
    return std::unexpected(
        failure("paired exchange bank matrix payloads do not fit within their selected memory elements"));
  }
  // Bit 1 of c picks the source element and bit 0 the destination element.
  WideCase result{.region = bank.name, .source_element = (c >> 1) & 1u, .destination_element = c & 1u};
  result.source_address =
      static_cast<std::uint32_t>(bank.source_region + result.source_element * source_size + slot * bytes);
  result.destination_address = static_cast<std::uint32_t>(bank.destination_region +
                                                          result.destination_element * destination_size + slot * bytes);
  return result;
}

zelvor::Result<std::uint32_t> wide_row_end(std::uint32_t start, std::size_t words) {
  // The sum is done in 64 bits; an end equal to row_region_end is accepted.
  std::uint64_t const end = std::uint64_t{start} + 4ull * words;
  if (end > row_region_end) return std::unexpected(failure("paired exchange rows exceed the diagnostic row region"));
  return static_cast<std::uint32_t>(end);
}

std::expected<void, ExchangeError> patch_wide_receiver_rows(std::span<txu_exchange::TransferRow> rows,
                                                            std::uint32_t address) {
  for (txu_exchange::TransferRow& row : rows) {
    // Stops at the first row that fails; the rows before it are already patched.
    ZELVOR_TRY(patch_receiver_address(row, address));
  }
  return {};
}

zelvor::Result<WideLayout> wide_layout(const WideArguments& arguments, std::vector<std::string>& lines) {
  ZELVOR_TRY(check_options(arguments));
  // The lone-receiver check needs the topology. The payload check runs after it, so tile faults
  // are reported before payload faults.
  txu_exchange::Topology topology = txu_exchange::Topology::t1472();
  ZELVOR_TRY(check_lone_receivers(arguments, topology));
  ZELVOR_TRY(check_payload(arguments.payload_words));
  WideBuilder builder(arguments, std::move(topology), lines);
  return builder.run();
}

zelvor::Result<StressPackage> build_wide(const WideArguments& arguments, const txu_elf::Toolchain& toolchain,
                                         const std::filesystem::path& runtime_source, std::vector<std::string>& lines) {
  // The layout's lines stay in lines even if the package build below fails.
  ZELVOR_TRY_ASSIGN(auto planned, wide_layout(arguments, lines));
  ZELVOR_TRY_ASSIGN(auto application,
                    zelvor::lift(txu_codegen::package::build_tile_program_package(
                        planned.programs, planned.data, planned.bindings, toolchain, runtime_source)));
  return StressPackage{.application = std::move(application),
                       .transfers = std::move(planned.transfers),
                       .rows = std::move(planned.rows),
                       .expected_spans = std::move(planned.expected_spans),
                       .active_tiles = arguments.active_tiles};
}

}  // namespace brakkel::exchange_stress
