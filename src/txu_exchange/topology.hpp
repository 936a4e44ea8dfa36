// The exchange topology: logical tile numbers mapped to physical identifiers of the exchange
// fabric, with the timing model (arrival time at a receiver's multiplexer, send direction) and
// the pairing of tiles for 64-bit receives.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "txu_exchange/error.hpp"
#include "txu_exchange/transfer_rows.hpp"

namespace txu_exchange {

// Signed cycles from a send on the sender to the arrival of its data at the receiver's incoming
// multiplexer; both arguments are physical identifiers.
std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver);

// The direction (1 or 2) in which data leaves the sender towards the receiver.
std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver);

// The physical identifier of the pair partner of an identifier.
constexpr std::uint16_t pair_partner_id(std::uint16_t physical) { return physical ^ 2u; }

class Topology {
 public:
  // The 1472-tile T1472 map: 32 columns of 23 physical pairs, odd columns numbered backwards.
  static Topology t1472();

  // A topology of the given identifiers in logical order; ReceiverSet for an empty list or a
  // repeated identifier.
  static std::expected<Topology, ExchangeError> create(std::vector<std::uint16_t> physical_ids);

  std::size_t tile_count() const { return data_->physical.size(); }
  const std::vector<std::uint16_t>& physical_ids() const { return data_->physical; }

  // The physical identifier of a logical tile; Tile when out of range.
  std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;

  // The lowest logical tile whose identifier is the given tile's partner identifier.
  std::expected<std::uint16_t, ExchangeError> paired_logical(std::uint16_t logical) const;

  // Whether the receiver's data from the sender arrives before its pair partner's (the partner
  // need not be a tile of this topology). Receiver checked first, then sender.
  std::expected<bool, ExchangeError> paired_receiver_is_early(std::uint16_t receiver, std::uint16_t sender) const;

  // Transfer rows of `words` 32-bit words from one sender to one receiver; the receiver's source
  // identifier and receive pointer are filled in later.
  std::expected<PointToPointRows, ExchangeError> point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                                std::uint32_t words) const;

  // Transfer rows of `words` 32-bit words to one or more receivers, the send starting no earlier
  // than `start_cycle` after the phase-entry synchronization. Receive pointers are placeholders.
  std::expected<TransferRows, ExchangeError> multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                       std::uint32_t words, std::uint32_t start_cycle) const;

  // Transfer rows of a paired transfer of `items` 64-bit items, received by complete physical
  // pairs: each send cycle moves one 64-bit item from 8-byte source address units.
  std::expected<TransferRows, ExchangeError> paired_multicast(std::uint16_t sender,
                                                              std::span<const std::uint16_t> receivers,
                                                              std::uint32_t items) const;

  // The receive row of one tile of a paired transfer of `items` 64-bit items;
  // `earliest_paired_arrival` is the earliest pair arrival over all receivers.
  std::expected<TransferRow, ExchangeError> paired_receiver_row(std::uint16_t sender, std::uint16_t receiver,
                                                                std::uint32_t items,
                                                                std::int32_t earliest_paired_arrival) const;

 private:
  struct Data {
    std::vector<std::uint16_t> physical;  // logical -> physical
    std::vector<std::uint32_t> logical;   // physical -> logical, no_tile where absent
  };
  static constexpr std::uint32_t no_tile = 0xFFFFFFFF;

  explicit Topology(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  static Topology from_unique(std::vector<std::uint16_t> physical_ids);

  std::shared_ptr<const Data> data_;
};

}  // namespace txu_exchange
