// The 32-bit exchange instruction word formats: classification of a word in decoding order, the
// cycles each form occupies, and constructors of the forms the encoders emit.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace txu_exchange {

inline constexpr std::uint32_t return_word = 0x43A00000;
inline constexpr std::uint32_t phase_entry_sync_word = 0x41800003;  // Sync 3
inline constexpr std::uint32_t max_delay_cycles = 0x80000;
inline constexpr std::uint32_t max_pic_cycles = 128;
inline constexpr std::uint32_t max_xpic_cycles = 4096;
inline constexpr std::uint32_t max_send_words = 64;           // SEND Explicit, SEND with one control, SENDPICP
inline constexpr std::uint32_t max_send_offset_words = 4096;  // SEND Offset
inline constexpr std::uint32_t max_address_field = 0x3FFFF;   // 18-bit source address field
// XPIC value that disconnects the incoming multiplexer (above every physical tile identifier).
inline constexpr std::uint32_t xpic_disconnect = 0x640;
// XPIC value bit that marks a control of a paired (64-bit) receive.
inline constexpr std::uint32_t xpic_paired_bit = 0x2000;
// PIC value bit that marks a paired-format marker instead of a receive pointer.
inline constexpr std::uint32_t pic_format_bit = 0x40000;

// The forms of an exchange instruction word, in the order a decoder tests them.
enum class WordForm : std::uint8_t {
  Return,
  Delay,
  XpicControl,
  PicControl,
  SendPicPair,  // two words: SENDPICP
  SendControl,  // SEND with one incoming control
  SendExplicit,
  SendOffset,
  Sync,
  Unknown,
};

constexpr WordForm classify_word(std::uint32_t w) {
  if (w == return_word) return WordForm::Return;
  if ((w & 0xFFF80000u) == 0x40A00000u) return WordForm::Delay;
  if ((w & 0xFC000000u) == 0x64000000u) return WordForm::XpicControl;
  if ((w & 0xFC000000u) == 0x60000000u) return WordForm::PicControl;
  if (w >= 0xF0000000u) return WordForm::SendPicPair;
  if ((w & 0xF8100000u) == 0x70100000u) return WordForm::SendControl;
  // Signed test: 0x80000000..0xEFFFFFFF are never SEND Explicit.
  if (w >= 0x78000000u && w <= 0x7FFFFFFFu) return WordForm::SendExplicit;
  if ((w & 0xF8100000u) == 0x70000000u) return WordForm::SendOffset;
  if ((w & 0xFFFFFF00u) == 0x41800000u) return WordForm::Sync;
  return WordForm::Unknown;
}

constexpr bool is_delay(std::uint32_t w) { return classify_word(w) == WordForm::Delay; }
constexpr bool is_xpic_control(std::uint32_t w) { return (w & 0xFC000000u) == 0x64000000u; }
constexpr bool is_pic_control(std::uint32_t w) { return (w & 0xFC000000u) == 0x60000000u; }
constexpr bool is_send_pic_pair(std::uint32_t w) { return w >= 0xF0000000u; }
constexpr bool is_send_explicit(std::uint32_t w) { return (w & 0xF8000000u) == 0x78000000u; }
constexpr bool is_send_offset(std::uint32_t w) { return (w & 0xF8100000u) == 0x70000000u; }
constexpr bool is_send_control(std::uint32_t w) { return (w & 0xF8100000u) == 0x70100000u; }

// Word count of SEND Explicit, SEND with one control and SENDPICP (bits 21-26 + 1).
constexpr std::uint32_t short_send_words(std::uint32_t w) { return ((w >> 21) & 0x3Fu) + 1; }
// Word count of SEND Offset (low 6 bits in 21-26, high 6 bits in 14-19, + 1).
constexpr std::uint32_t offset_send_words(std::uint32_t w) {
  return (((w >> 21) & 0x3Fu) | (((w >> 14) & 0x3Fu) << 6)) + 1;
}
constexpr std::uint32_t delay_cycles(std::uint32_t w) { return (w & 0x7FFFFu) + 1; }
constexpr std::uint32_t xpic_cycles(std::uint32_t w) { return ((w >> 14) & 0xFFFu) + 1; }
constexpr std::uint32_t pic_cycles(std::uint32_t w) { return ((w >> 19) & 0x7Fu) + 1; }
constexpr std::uint32_t xpic_value(std::uint32_t w) { return w & 0x3FFFu; }
constexpr std::uint32_t pic_value(std::uint32_t w) { return w & 0x7FFFFu; }
// Address field (bits 3-20) and send control (bits 0-2) of SEND Explicit and SENDPICP.
constexpr std::uint32_t send_address_field(std::uint32_t w) { return (w >> 3) & 0x3FFFFu; }
constexpr std::uint8_t send_control_bits(std::uint32_t w) { return static_cast<std::uint8_t>(w & 7u); }

// The cycles a word occupies when it starts a (possibly two-word) instruction; Sync, Return and
// unknown words take none. A send moves one word per cycle.
constexpr std::uint32_t word_duration(std::uint32_t w) {
  switch (classify_word(w)) {
    case WordForm::Delay:
      return delay_cycles(w);
    case WordForm::XpicControl:
      return xpic_cycles(w);
    case WordForm::PicControl:
      return pic_cycles(w);
    case WordForm::SendPicPair:
    case WordForm::SendControl:
    case WordForm::SendExplicit:
      return short_send_words(w);
    case WordForm::SendOffset:
      return offset_send_words(w);
    case WordForm::Return:
    case WordForm::Sync:
    case WordForm::Unknown:
      return 0;
  }
  return 0;
}

// Number of words the instruction starting with `w` occupies (SENDPICP takes two).
constexpr std::size_t instruction_words(std::uint32_t w) { return is_send_pic_pair(w) ? 2 : 1; }

constexpr std::uint32_t delay_word(std::uint32_t cycles) {
  assert(cycles >= 1 && cycles <= max_delay_cycles);
  return 0x40A00000u | (cycles - 1);
}

constexpr std::uint32_t xpic_word(std::uint32_t value, std::uint32_t cycles) {
  assert(cycles >= 1 && cycles <= max_xpic_cycles && value <= 0x3FFFu);
  return 0x64000000u | ((cycles - 1) << 14) | value;
}

constexpr std::uint32_t pic_word(std::uint32_t value, std::uint32_t cycles) {
  assert(cycles >= 1 && cycles <= max_pic_cycles && value <= 0x7FFFFu);
  return 0x60000000u | ((cycles - 1) << 19) | value;
}

constexpr std::uint32_t send_explicit_word(std::uint32_t words, std::uint32_t address_field, std::uint32_t control) {
  assert(words >= 1 && words <= max_send_words && address_field <= max_address_field && control <= 7);
  return 0x78000000u | ((words - 1) << 21) | (address_field << 3) | control;
}

// SEND Offset continuing the stream of the send before it (offset field 0).
constexpr std::uint32_t send_offset_word(std::uint32_t words, std::uint32_t control) {
  assert(words >= 1 && words <= max_send_offset_words && control <= 7);
  std::uint32_t const field = words - 1;
  return 0x70000000u | ((field & 0x3Fu) << 21) | ((field >> 6) << 14) | control;
}

constexpr std::uint32_t sync_word(std::uint8_t kind) { return 0x41800000u | kind; }

}  // namespace txu_exchange
