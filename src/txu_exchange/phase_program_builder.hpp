// The exchange programs of all tiles of one exchange phase: transfers, described by their rows,
// are placed at cycle offsets from the phase-entry synchronization (with a search for the
// earliest offset that keeps every tile's program encodable), then every tile's schedule is
// encoded and validated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "txu_exchange/error.hpp"
#include "txu_exchange/internal/tile_timeline.hpp"
#include "txu_exchange/tile_program_schedule.hpp"
#include "txu_exchange/transfer_rows.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_exchange {

// The timing of one transfer placed at an offset.
struct PhaseTransferTiming {
  std::vector<std::uint32_t> pointer_cycles = {};  // per receiver: its receive pointer
  std::vector<std::uint32_t> payload_ends = {};    // per receiver: pointer cycle + payload
  std::vector<std::uint32_t> receive_ends = {};    // per receiver: end of its receive window
  std::uint32_t send_start = 0;
  std::uint32_t send_end = 0;
  std::uint32_t sender_end = 0;  // end of the sender row
  std::uint32_t end = 0;         // largest of sender_end and every receive end

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

struct PhasePrograms {
  std::vector<std::optional<std::vector<std::uint32_t>>> programs = {};  // per logical tile
  std::vector<std::uint32_t> horizons = {};                              // per logical tile
  std::uint32_t maximum_horizon = 0;
};

class PhaseProgramBuilder {
 public:
  // A builder whose per-receiver work on transfers with many receivers runs on `pool`.
  PhaseProgramBuilder(std::uint16_t tile_count, zelvor::WorkerPool& pool);

  std::uint16_t tile_count() const;
  // Tiles with exchange work (a nonzero horizon).
  std::size_t active_tile_count() const;
  // The largest tile horizon.
  std::uint32_t event_cycles() const;
  std::span<const TileProgramSchedule> schedules() const { return schedules_; }
  zelvor::WorkerPool& pool() const { return *pool_; }

  // The timing of a transfer at `offset`; `payload` is each receiver stream's length in cycles.
  std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const TransferRows& rows, std::uint32_t offset,
                                                                       std::uint32_t payload) const;

  // Places a transfer at `offset`; `held` tiles stay busy until the sender row ends. On failure
  // no schedule changes.
  std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> held,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const TransferRows& rows, std::uint32_t offset,
                                                                       std::uint32_t payload);

  // The earliest offset from `minimum_offset` on, moving forward only, at which the transfer
  // fits every affected tile and each of them still encodes after appending it.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> held,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const TransferRows& rows, std::uint32_t payload,
                                                                       std::uint32_t minimum_offset) const;

  // The same search without the trial encoding: an offset it returns may still fail to encode
  // with "SENDPICP instruction alignment".
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> held, std::span<const std::uint16_t> receivers,
      const TransferRows& rows, std::uint32_t payload, std::uint32_t minimum_offset) const;

  // Whether the tile's program, as scheduled so far, encodes.
  bool tile_encodes(std::uint16_t tile) const { return timelines_[tile].encodes(); }
  // When the tile's program, as scheduled so far, first fails for a SENDPICP it cannot align: the
  // cycle of that SENDPICP's pair of receive controls.
  std::optional<std::uint32_t> unaligned_sendpicp_cycle(std::uint16_t tile) const {
    return timelines_[tile].unaligned_sendpicp_cycle(schedules_[tile]);
  }

  // Encodes and validates every active tile's program, the tiles spread over the pool the
  // calling thread works in.
  std::expected<PhasePrograms, ExchangeError> finish() const;

  // Transfers with at least this many receivers do their per-receiver work (the offset search,
  // the trial, the append) on the pool the calling thread works in; every result is the same either way.
  static constexpr std::size_t default_parallel_receivers = 64;
  void set_parallel_receivers(std::size_t count) { parallel_receivers_ = count; }
  std::size_t parallel_receivers() const { return parallel_receivers_; }

 private:
  // Per receiver of a transfer: its row timing at offset 0 and its window at the offset.
  struct ReceiverPlacements {
    std::vector<ReceiveRowTiming> timings;
    std::vector<ScheduledReceiverWindow> windows;
  };

  std::expected<PhaseTransferTiming, ExchangeError> transfer_timing(std::uint16_t sender,
                                                                    std::span<const std::uint16_t> receivers,
                                                                    const TransferRows& rows, std::uint32_t offset,
                                                                    std::uint32_t payload,
                                                                    ReceiverPlacements* placements) const;

  // Whether the last trial that passed on this thread was made for this transfer at this offset,
  // with the sender's and receivers' timelines as they are now.
  bool passed_trial_holds(std::uint16_t sender, std::span<const std::uint16_t> receivers, const TransferRows& rows,
                          std::uint32_t offset, std::uint32_t payload) const;
  // The transfer's timing from that trial.
  std::expected<PhaseTransferTiming, ExchangeError> passed_trial_timing(std::uint16_t sender,
                                                                        std::span<const std::uint16_t> receivers) const;

  // The error appending a send over [send_start, send_end) to the sender's schedule fails with.
  std::optional<ExchangeError> sender_append_failure(std::uint16_t sender, std::uint32_t send_start,
                                                     std::uint32_t send_end) const;

  // `parallel`: the receivers' work on the pool, when receivers_on_pool allows it.
  std::expected<std::uint32_t, ExchangeError> search_offset(std::uint16_t sender, std::span<const std::uint16_t> held,
                                                            std::span<const std::uint16_t> receivers,
                                                            const TransferRows& rows, std::uint32_t payload,
                                                            std::uint32_t minimum_offset, bool validate,
                                                            bool parallel) const;

  // The least offset from `offset` on at which the receiver's window fits its schedule; the
  // window there goes to `window`, `candidate` being scratch for the windows tried.
  std::expected<std::uint64_t, ExchangeError> fit_receiver(std::uint16_t receiver, const ReceiveRowTiming& timing,
                                                           std::uint64_t offset, std::uint32_t payload,
                                                           ScheduledReceiverWindow& candidate,
                                                           ScheduledReceiverWindow& window) const;

  // Whether the receivers' work goes to the pool: enough receivers, distinct from each other, the
  // sender and the held tiles, and all of them tiles of the phase.
  bool receivers_on_pool(std::uint16_t sender, std::span<const std::uint16_t> held,
                         std::span<const std::uint16_t> receivers) const;

  // The trial of a found offset: the first error appending the transfer there and finishing the
  // affected tiles would give, or none, at an offset where the sender may send; `send` is the
  // sender row's timing at the offset. Takes the windows out of `placements`. `parallel`: the
  // receivers' trials on the pool.
  std::optional<ExchangeError> trial_failure(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                             const TransferRows& rows, std::uint32_t payload, std::uint32_t offset,
                                             const SenderRowTiming& send, ReceiverPlacements& placements,
                                             bool parallel) const;

  std::vector<TileProgramSchedule> schedules_;
  std::vector<internal::TileTimeline> timelines_;  // per tile, kept in step with its schedule
  zelvor::WorkerPool* pool_;                       // never null
  std::size_t parallel_receivers_ = default_parallel_receivers;
};

}  // namespace txu_exchange
