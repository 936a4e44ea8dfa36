// A hand-built exchange-stress package: the loadable application with its scheduled transfers,
// its exchange rows and the words to read back, and the services that check a run and explain a
// failure from them (readback validation, failure context, live exchange state, static dump).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "txu_driver/device.hpp"
#include "txu_exchange/phase_program_builder.hpp"
#include "txu_package/application.hpp"
#include "zelvor/error.hpp"

namespace brakkel::exchange_stress {

// The diagnostic row region shared by every tile: the rows of all cases lie one after another.
inline constexpr std::uint32_t row_region_start = 0x5C000;
inline constexpr std::uint32_t row_region_end = 0x60000;

// One tile-to-tile (or multicast) transfer of one case.
struct Transfer {
  std::vector<std::uint16_t> destinations;           // logical, in encoder order
  std::vector<std::uint32_t> destination_addresses;  // index for index with `destinations`
  txu_exchange::PhaseTransferTiming timing;
  std::uint32_t case_index = 0;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::uint32_t requested_offset = 0;
  std::uint32_t encoded_offset = 0;
  std::uint16_t source = 0;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// One exchange row, at the same address range on every tile.
struct StressRow {
  std::optional<std::uint32_t> case_index;  // none for an idle row
  std::map<std::uint16_t, std::vector<std::uint32_t>> programs;
  std::uint32_t start = 0;
  std::uint32_t end = 0;  // start + 4 × the longest program's length

  friend bool operator==(const StressRow&, const StressRow&) = default;
};

// Words that one tile must hold after the run.
struct ExpectedSpan {
  std::vector<std::uint32_t> words;
  std::uint32_t address = 0;
  std::uint16_t tile = 0;

  friend bool operator==(const ExpectedSpan&, const ExpectedSpan&) = default;
};

struct StressPackage {
  txu_package::Application application;
  std::vector<Transfer> transfers;  // in append order, case by case
  std::vector<StressRow> rows;      // ascending addresses
  std::vector<ExpectedSpan> expected_spans;
  std::uint16_t active_tiles = 0;

  // Compares the spans, one after another from the first byte of `output`, and prints the pass
  // line; succeeds silently without spans.
  zelvor::Result<void> validate_readbacks(std::span<const std::uint8_t> output) const;

  // The rows in which the active tiles stopped, the transfers of those cases and the rows read
  // back and decoded around each stopped program counter. Never fails.
  std::string failure_context(const txu_driver::Device& device) const;

  // The debug-register state of every active tile a transfer names, without stopping a running
  // tile. Never fails.
  std::string live_exchange_state(const txu_driver::Device& device) const;

  // The transfers of one case and every tile's decoded program of its row.
  zelvor::Result<std::string> static_diagnostic(std::uint32_t case_index) const;
};

}  // namespace brakkel::exchange_stress
