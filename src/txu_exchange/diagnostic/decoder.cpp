// Exchange program decoder and its listings.
#include "txu_exchange/diagnostic/decoder.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>

#include "txu_exchange/words.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_exchange::diagnostic {
namespace {

// Maps one word through classify_word; second is read only for SendPicPair, and the caller passes
// 0 otherwise. Unrecognised words become UnknownOperation holding the raw word, so decoding itself
// never fails.
PlanOperation decode_operation(std::uint32_t w, std::uint32_t second) {
  switch (classify_word(w)) {
    case WordForm::Return:
      return ReturnOperation{};
    case WordForm::Delay:
      return DelayOperation{};
    case WordForm::XpicControl:
      return IncomingControl{IncomingControlStream::Xpic, xpic_value(w)};
    case WordForm::PicControl:
      return IncomingControl{IncomingControlStream::Pic, pic_value(w)};
    case WordForm::SendPicPair: {
      // PIC takes the payload's low 18 bits with bit 27 of the first word as bit 18; XPIC is the
      // payload's top 14 bits. Payload 0x19012345 with bit 27 set gives XPIC 1600 and PIC 0x12345
      // + 262144 = 336709.
      std::uint32_t const pic = (second & 0x3FFFFu) | (((w >> 27) & 1u) << 18);
      return SendOperation{
          .encoding = SendEncoding::PicPair,
          .words = short_send_words(w),
          .raw_operand = send_address_field(w),
          .send_control = send_control_bits(w),
          .controls = {IncomingControl{IncomingControlStream::Xpic, second >> 18},
                       IncomingControl{IncomingControlStream::Pic, pic}},
      };
    }
    case WordForm::SendControl: {
      // Bit 19 picks the stream and bit 18 becomes the value's top bit: PIC keeps bits 0-17 under
      // it, XPIC keeps bits 0-12 and puts bit 18 at bit 13. For 0x7077FFFF that is XPIC 8192 |
      // 0x1FFF = 16383.
      bool const pic_stream = ((w >> 19) & 1u) != 0;
      std::uint32_t const top = (w >> 18) & 1u;
      IncomingControl const control = pic_stream
                                          ? IncomingControl{IncomingControlStream::Pic, (top << 18) | (w & 0x3FFFFu)}
                                          : IncomingControl{IncomingControlStream::Xpic, (top << 13) | (w & 0x1FFFu)};
      // raw_operand is bits 0-17 only, so it leaves out the bit 18 that a PIC value gets.
      return SendOperation{
          .encoding = SendEncoding::Pic,
          .words = short_send_words(w),
          .raw_operand = w & 0x3FFFFu,
          .send_control = std::nullopt,
          .controls = {control},
      };
    }
    case WordForm::SendExplicit:
      return SendOperation{
          .encoding = SendEncoding::Explicit,
          .words = short_send_words(w),
          .raw_operand = send_address_field(w),
          .send_control = send_control_bits(w),
          .controls = {},
      };
    // Eleven operand bits taken from bit 3: 0x70003FFB gives 2047.
    case WordForm::SendOffset:
      return SendOperation{
          .encoding = SendEncoding::Offset,
          .words = offset_send_words(w),
          .raw_operand = (w >> 3) & 0x7FFu,
          .send_control = send_control_bits(w),
          .controls = {},
      };
    case WordForm::Sync:
      return SyncOperation{static_cast<std::uint8_t>(w & 0xFFu)};
    case WordForm::Unknown:
      return UnknownOperation{w};
  }
  // Reached only if classify_word returns a value outside the cases named in the switch.
  return UnknownOperation{w};
}

bool is_pic_pair(const DecodedPlanInstruction& instruction) {
  auto const* send = std::get_if<SendOperation>(&instruction.operation);
  return send != nullptr && send->encoding == SendEncoding::PicPair;
}

// Zero-pads the address to at least five hex digits; with no base the word index stands in its
// place.
void append_line_body(std::string& out, const DecodedPlanInstruction& instruction) {
  if (instruction.address) {
    fmt::format_to(std::back_inserter(out), "0x{:05x}", *instruction.address);
  } else {
    fmt::format_to(std::back_inserter(out), "word+{}", instruction.word_index);
  }
  fmt::format_to(std::back_inserter(out), " cycles={}..{} {}\n", instruction.start_cycle, instruction.end_cycle,
                 zelvor::debug(instruction.operation));
}

}  // namespace

// Each instruction spans [cycle, cycle + word_duration) and the running cycle moves to its end, so
// spans chain from 0 without gaps.
std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                          std::optional<std::uint32_t> base) {
  PlanProgramDiagnostic result;
  result.instructions.reserve(words.size());
  std::uint32_t cycle = 0;
  std::size_t index = 0;
  while (index < words.size()) {
    std::uint32_t const w = words[index];
    bool const pair = is_send_pic_pair(w);
    // Checked before both overflows, so a trailing SENDPICP reports truncation even when its
    // address would also overflow.
    if (pair && index + 1 >= words.size()) {
      return std::unexpected(ExchangeError::Schedule{rule::truncated_sendpicp_payload});
    }
    std::uint32_t end = 0;
    if (__builtin_add_overflow(cycle, word_duration(w), &end)) {
      return std::unexpected(ExchangeError::Schedule{rule::diagnostic_event_horizon_overflow});
    }
    std::optional<std::uint32_t> address;
    if (base) {
      // Done in 64 bits so overflow is visible; the address grows 4 bytes per input word, so a
      // pair at base 0x4C010, index 2, is followed by index 4 at 0x4C020.
      std::uint64_t const a = std::uint64_t{*base} + 4 * std::uint64_t{index};
      if (a > 0xFFFFFFFFu) return std::unexpected(ExchangeError::Schedule{rule::diagnostic_row_address_overflow});
      address = static_cast<std::uint32_t>(a);
    }
    result.instructions.push_back(DecodedPlanInstruction{
        .operation = decode_operation(w, pair ? words[index + 1] : 0),
        .address = address,
        .word_index = static_cast<std::uint32_t>(index),
        .start_cycle = cycle,
        .end_cycle = end,
    });
    cycle = end;
    index += pair ? 2 : 1;
  }
  // word_count includes payload words, so it can exceed the number of instructions.
  result.horizon = cycle;
  result.word_count = static_cast<std::uint32_t>(words.size());
  return result;
}

std::string PlanProgramDiagnostic::render() const {
  std::string out;
  for (const auto& instruction : instructions) append_line_body(out, instruction);
  return out;
}

std::string PlanProgramDiagnostic::render_around_address(std::uint32_t address, std::size_t radius) const {
  // Keeps instructions.size() - 1 below from wrapping on an empty list.
  if (instructions.empty()) return {};
  auto const holds = [address](const DecodedPlanInstruction& instruction) {
    if (!instruction.address) return false;
    std::uint64_t const start = *instruction.address;
    // A SENDPICP covers its payload word too, so an address in its second word selects it.
    std::uint64_t const size = is_pic_pair(instruction) ? 8 : 4;
    return start <= address && address < start + size;
  };
  std::size_t focus = 0;
  auto const found = std::ranges::find_if(instructions, holds);
  if (found != instructions.end()) {
    focus = static_cast<std::size_t>(found - instructions.begin());
  } else {
    // Otherwise the focus is the first instruction at or above the address, by binary search over
    // addresses that rise with the index; above every one it clamps to the last, and with no
    // addresses the search stops at the first.
    auto const below = std::ranges::partition_point(instructions, [address](const DecodedPlanInstruction& i) {
      return i.address.has_value() && *i.address < address;
    });
    focus = std::min(static_cast<std::size_t>(below - instructions.begin()), instructions.size() - 1);
  }
  std::size_t const first = focus > radius ? focus - radius : 0;
  // The inner min stops focus + radius from overflowing for a huge radius: 4 instructions, focus 0
  // and radius 100 give last = min(3, 4) = 3.
  std::size_t const last = std::min(instructions.size() - 1, focus + std::min(radius, instructions.size()));
  std::string out;
  for (std::size_t i = first; i <= last; ++i) {
    out += i == focus ? "> " : "  ";
    append_line_body(out, instructions[i]);
  }
  return out;
}

void debug_format(std::string& out, IncomingControlStream stream) {
  out += stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

void debug_format(std::string& out, SendEncoding encoding) {
  // A value outside the four enumerators appends nothing.
  switch (encoding) {
    case SendEncoding::Explicit:
      out += "Explicit";
      return;
    case SendEncoding::Offset:
      out += "Offset";
      return;
    case SendEncoding::Pic:
      out += "Pic";
      return;
    case SendEncoding::PicPair:
      out += "PicPair";
      return;
  }
}

void debug_format(std::string& out, const IncomingControl& control) {
  zelvor::DebugStruct(out, "IncomingControl").field("stream", control.stream).field("value", control.value).finish();
}

void debug_format(std::string& out, const SendOperation& send) {
  zelvor::DebugStruct(out, "Send")
      .field("encoding", send.encoding)
      .field("words", send.words)
      .field("raw_operand", send.raw_operand)
      .field("send_control", send.send_control)
      .field("controls", send.controls)
      .finish();
}

void debug_format(std::string& out, const PlanOperation& operation) {
  // The last branch can only be UnknownOperation; an IncomingControl alternative prints as a tuple
  // around its struct form, so its name shows twice.
  std::visit(
      [&out]<class T>(const T& op) {
        if constexpr (std::is_same_v<T, DelayOperation>) {
          out += "Delay";
        } else if constexpr (std::is_same_v<T, IncomingControl>) {
          zelvor::debug_tuple(out, "IncomingControl", op);
        } else if constexpr (std::is_same_v<T, SendOperation>) {
          debug_format(out, op);
        } else if constexpr (std::is_same_v<T, SyncOperation>) {
          zelvor::debug_tuple(out, "Sync", op.kind);
        } else if constexpr (std::is_same_v<T, ReturnOperation>) {
          out += "Return";
        } else {
          zelvor::debug_tuple(out, "Unknown", op.word);
        }
      },
      operation);
}

}  // namespace txu_exchange::diagnostic
