// Building exchange phases: placing a few thousand random transfers over the 1472 tiles of
// T1472 at their earliest offsets, then encoding and validating every tile's program.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "txu_exchange/phase_program_builder.hpp"
#include "txu_exchange/topology.hpp"

namespace {

using namespace txu_exchange;

struct Transfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> held;
  std::vector<std::uint16_t> receivers;
  TransferRows rows;
  std::uint32_t payload = 0;
};

void patch_receive_pointer(TransferRow& row, std::uint32_t address) {
  for (std::uint32_t& w : row) {
    if ((w & 0xFC040000u) == 0x60000000u) {
      w = (w & 0x63F80000u) | (address / 4);
      return;
    }
  }
}

// Random point-to-point, multicast and paired transfers (one in three each), 1 to 512 words.
std::vector<Transfer> random_transfers(const Topology& topology, std::size_t count, std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  auto const tiles = static_cast<std::uint16_t>(topology.tile_count());
  std::vector<Transfer> transfers;
  while (transfers.size() < count) {
    Transfer t;
    t.sender = static_cast<std::uint16_t>(uniform(0, tiles - 1));
    std::uint32_t const shape = uniform(0, 2);
    if (shape == 0) {
      std::uint16_t receiver = t.sender;
      while (receiver == t.sender) receiver = static_cast<std::uint16_t>(uniform(0, tiles - 1));
      t.payload = uniform(1, 512);
      auto rows = topology.point_to_point(t.sender, receiver, t.payload);
      if (!rows) continue;
      t.receivers = {receiver};
      t.rows.sender_row = rows->sender_row;
      t.rows.receiver_rows = {finalize_point_receiver(rows->receiver, topology.physical(t.sender).value()).value()};
    } else if (shape == 1) {
      std::set<std::uint16_t> chosen;
      std::uint32_t const receivers = uniform(1, 4);
      while (chosen.size() < receivers) {
        auto const r = static_cast<std::uint16_t>(uniform(0, tiles - 1));
        if (r != t.sender) chosen.insert(r);
      }
      t.receivers.assign(chosen.begin(), chosen.end());
      t.payload = uniform(1, 512);
      auto rows = topology.multicast(t.sender, t.receivers, t.payload, 0);
      if (!rows) continue;
      t.rows = *rows;
    } else {
      std::uint32_t const pairs = uniform(1, 2);
      while (t.receivers.size() < 2 * pairs) {
        auto const p = static_cast<std::uint16_t>(uniform(0, tiles / 2 - 1));
        if (p == t.sender / 2 || std::ranges::find(t.receivers, 2 * p) != t.receivers.end()) continue;
        t.receivers.push_back(static_cast<std::uint16_t>(2 * p));
        t.receivers.push_back(static_cast<std::uint16_t>(2 * p + 1));
      }
      t.payload = uniform(64, 256);
      auto rows = topology.paired_multicast(t.sender, t.receivers, t.payload);
      if (!rows) continue;
      t.rows = *rows;
      t.held = {topology.paired_logical(t.sender).value()};
    }
    if (!patch_sender_address(t.rows.sender_row, 0x60000)) continue;
    for (TransferRow& row : t.rows.receiver_rows) patch_receive_pointer(row, 0x90000);
    transfers.push_back(std::move(t));
  }
  return transfers;
}

PhaseProgramBuilder place_all(const std::vector<Transfer>& transfers, std::uint16_t tiles, bool validate) {
  PhaseProgramBuilder builder(tiles);
  for (const Transfer& t : transfers) {
    auto const offset =
        validate ? builder.earliest_transfer_offset(t.sender, t.held, t.receivers, t.rows, t.payload, 0)
                 : builder.earliest_transfer_offset_deferred(t.sender, t.held, t.receivers, t.rows, t.payload, 0);
    if (!offset) continue;
    (void)builder.append_transfer_at(t.sender, t.held, t.receivers, t.rows, *offset, t.payload);
  }
  return builder;
}

void BM_PlaceAndFinishPhase(benchmark::State& state) {
  Topology const topology = Topology::t1472();
  auto const transfers = random_transfers(topology, static_cast<std::size_t>(state.range(0)), 1);
  auto const tiles = static_cast<std::uint16_t>(topology.tile_count());
  for (auto _ : state) {
    PhaseProgramBuilder const builder = place_all(transfers, tiles, true);
    auto programs = builder.finish();
    benchmark::DoNotOptimize(programs);
    state.counters["horizon"] = programs ? programs->maximum_horizon : 0;
    state.counters["active_tiles"] = static_cast<double>(builder.active_tile_count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlaceAndFinishPhase)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_PlaceDeferred(benchmark::State& state) {
  Topology const topology = Topology::t1472();
  auto const transfers = random_transfers(topology, static_cast<std::size_t>(state.range(0)), 1);
  auto const tiles = static_cast<std::uint16_t>(topology.tile_count());
  for (auto _ : state) {
    PhaseProgramBuilder builder = place_all(transfers, tiles, false);
    benchmark::DoNotOptimize(builder);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlaceDeferred)->Arg(4000)->Unit(benchmark::kMillisecond);

void BM_FinishPhase(benchmark::State& state) {
  Topology const topology = Topology::t1472();
  auto const transfers = random_transfers(topology, static_cast<std::size_t>(state.range(0)), 1);
  PhaseProgramBuilder const builder = place_all(transfers, static_cast<std::uint16_t>(topology.tile_count()), true);
  for (auto _ : state) {
    auto programs = builder.finish();
    benchmark::DoNotOptimize(programs);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FinishPhase)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
