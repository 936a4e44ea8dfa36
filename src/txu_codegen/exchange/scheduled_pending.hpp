// The results of scheduling one exchange phase from scratch: the selected schedule with the name
// of the search that produced it, the improvement count and the horizons it is judged by; with
// the transfers and their receive configuration when the caller handed the list over.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"

namespace txu_codegen::exchange {

struct OptimizedSchedule {
  MaterializedSchedule schedule;
  std::string_view kind;  // "full-duplex", "matching-waves" or "critical-neighborhood"
  std::uint64_t improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
};

struct ScheduledPending {
  std::vector<PendingTransfer> transfers;
  std::vector<std::uint64_t> receive_counts;
  std::vector<std::uint32_t> preset_addresses;
  MaterializedSchedule schedule;
  std::string_view kind;  // as OptimizedSchedule, or "reused"
  std::uint64_t improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
};

// The cycles a transfer occupies its ports: its word count, halved for an even Paired64 count.
constexpr std::uint32_t transfer_cycles(const PendingTransfer& t) {
  if (t.words == 0) return 0;
  auto const code = static_cast<std::uint32_t>(t.width);
  return (t.words & code) == 0 ? t.words >> code : t.words;
}

}  // namespace txu_codegen::exchange
