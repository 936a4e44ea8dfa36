// Transfer rows: the short per-endpoint exchange programs of one transfer, timed as if it were
// alone in its phase, and the utilities that patch addresses and send controls into them, clear
// their address fields for comparison, and group a sender program's source-address words.
// The row builders themselves are operations of Topology.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "txu_exchange/error.hpp"
#include "txu_exchange/row_timing.hpp"

namespace txu_exchange {

// The rows of one transfer as the phase program builder takes them.
struct TransferRows {
  std::vector<TransferRow> receiver_rows = {};  // one per receiver, in receiver order
  TransferRow sender_row{};

  friend bool operator==(const TransferRows&, const TransferRows&) = default;
};

// A point-to-point receiver row whose source control is filled in later.
struct PointReceiverRow {
  std::uint32_t patch_index = 1;         // index of the word that receives the source identifier
  std::array<std::uint32_t, 8> words{};  // the row without its ninth word

  friend bool operator==(const PointReceiverRow&, const PointReceiverRow&) = default;
};

struct PointToPointRows {
  TransferRow sender_row{};
  PointReceiverRow receiver;

  friend bool operator==(const PointToPointRows&, const PointToPointRows&) = default;
};

// Per contiguous source stream of a sender program: (word index, byte offset in the stream) of
// each word whose address field holds a source address.
using SenderAddressGroups = std::vector<std::vector<std::pair<std::size_t, std::uint32_t>>>;

// Completes a point receiver row with the sender's physical identifier.
std::expected<TransferRow, ExchangeError> finalize_point_receiver(const PointReceiverRow& receiver,
                                                                  std::uint16_t value);

// Writes the source tile byte address into the row's SEND Explicit; unchanged on failure.
std::expected<void, ExchangeError> patch_sender_address(TransferRow& row, std::uint32_t source_address);

// Replaces the send control of every directed send of the row; unchanged on failure.
std::expected<void, ExchangeError> set_sender_control(TransferRow& row, std::uint8_t send_control);

// A copy of the words with every source address and receive pointer cleared, so that programs
// that differ only in addresses compare equal.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);

std::expected<SenderAddressGroups, ExchangeError> sender_address_instruction_groups(
    std::span<const std::uint32_t> words);

}  // namespace txu_exchange
