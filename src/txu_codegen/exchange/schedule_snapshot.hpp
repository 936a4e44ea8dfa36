// The exchange-schedule snapshot: the address-resolved transfers of every exchange phase of a
// compiled program as they were scheduled, for inspection and exact replay; how a scheduled phase
// becomes a snapshot problem and how a problem is checked and turned back into pending transfers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/low/graph/ids.hpp"

namespace txu_codegen::exchange {

// The only schema version written and read.
inline constexpr std::uint32_t exchange_schedule_schema = 3;

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;

  friend bool operator==(const ExchangeScheduleDestination&, const ExchangeScheduleDestination&) = default;
};

struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  std::vector<std::uint32_t> source_addresses;
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeScheduleTransfer&, const ExchangeScheduleTransfer&) = default;
};

struct ExchangeScheduleProblem {
  std::uint32_t phase = 0;
  std::vector<ExchangeScheduleTransfer> transfers;  // in the scheduler's index order

  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

struct ExchangeScheduleSnapshot {
  std::uint32_t schema_version = exchange_schedule_schema;
  std::uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;

  friend bool operator==(const ExchangeScheduleSnapshot&, const ExchangeScheduleSnapshot&) = default;
};

void debug_format(std::string& out, const ExchangeScheduleDestination& destination);
void debug_format(std::string& out, const ExchangeScheduleTransfer& transfer);
void debug_format(std::string& out, const ExchangeScheduleProblem& problem);
void debug_format(std::string& out, const ExchangeScheduleSnapshot& snapshot);

// The problem of a scheduled phase: its transfers with the widths the selected schedule uses.
ExchangeScheduleProblem schedule_problem(low::graph::ExchangePhaseId phase, std::span<const PendingTransfer> transfers);

// The pending transfers of a problem, checked one by one; the first bad transfer's error.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count);

// The compact JSON form: declared key order, no whitespace.
std::string write_snapshot_json(const ExchangeScheduleSnapshot& snapshot);

// Reads the JSON form (keys in any order, unknown keys skipped, records also as arrays of their
// field values) and refuses a schema other than exchange_schedule_schema; the message on failure.
std::expected<ExchangeScheduleSnapshot, std::string> read_snapshot_json(std::string_view text);

}  // namespace txu_codegen::exchange
