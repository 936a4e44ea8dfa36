// Hand-written transfer rows for tests of the timing model and the encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "txu_exchange/row_timing.hpp"
#include "txu_exchange/words.hpp"

namespace txu_exchange::testing {

// Sync 3, Delay(lead) when lead > 0, the sends of n words, a trailing Delay when trailing > 0, Return.
inline TransferRow handmade_sender_row(std::uint32_t lead, std::uint32_t n, std::uint32_t control,
                                       std::uint32_t address_field = 0, std::uint32_t trailing = 0) {
  TransferRow row{};
  std::size_t i = 0;
  row[i++] = phase_entry_sync_word;
  if (lead > 0) row[i++] = delay_word(lead);
  row[i++] = send_explicit_word(n < max_send_words ? n : max_send_words, address_field, control);
  if (n > max_send_words) row[i++] = send_offset_word(n - max_send_words, control);
  if (trailing > 0) row[i++] = delay_word(trailing);
  row[i] = return_word;
  return row;
}

// An ordinary receive row of the short form: the source control ends at `source_cycle`, the
// teardown `n` cycles later and the pointer `k` cycles after that.
inline TransferRow handmade_receive_row(std::uint32_t source, std::uint32_t source_cycle, std::uint32_t n,
                                        std::uint32_t pointer, std::uint32_t k) {
  return {phase_entry_sync_word,
          xpic_word(source, source_cycle),
          xpic_word(xpic_disconnect, n),
          pic_word(pointer, k),
          delay_word(n + 5),
          return_word,
          0,
          0,
          0};
}

}  // namespace txu_exchange::testing
