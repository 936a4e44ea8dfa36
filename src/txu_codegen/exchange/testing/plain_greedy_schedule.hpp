// The greedy schedule as the plain algorithm makes it, the reference of the scheduler's shortcuts
// in tests: the unvalidated pass with one binary heap run to its end and its final check, and
// the validated pass when that check fails on SENDPICP alignment.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/materialized_schedule.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_codegen/exchange/testing/heap_greedy_pass.hpp"
#include "txu_exchange/rules.hpp"
#include "txu_exchange/topology.hpp"

namespace txu_codegen::exchange::testing {

inline std::expected<MaterializedSchedule, ExchangeLoweringError> plain_greedy_schedule(
    const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count) {
  auto unvalidated = heap_greedy_pass(topology, transfers, receive, tile_count, false);
  if (!unvalidated) return unvalidated;
  auto const finished = unvalidated->builder.finish();
  if (finished) return unvalidated;
  if (!finished.error().is_rule(txu_exchange::rule::sendpicp_instruction_alignment)) {
    return std::unexpected(ExchangeLoweringError::Exchange{finished.error()});
  }
  return heap_greedy_pass(topology, transfers, receive, tile_count, true);
}

}  // namespace txu_codegen::exchange::testing
