// Reading and decoding one tile's exchange program for the fabric.
#include "txu_sim/internal/exchange_program.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "txu_exchange/diagnostic/decoder.hpp"
#include "txu_exchange/words.hpp"
#include "txu_sim/execution.hpp"
#include "txu_sim/receive_pipeline.hpp"
#include "txu_sim/sram.hpp"

namespace txu_sim::internal {

namespace {

namespace diagnostic = txu_exchange::diagnostic;

// Every refusal in this file goes through here, so each gets the exception exconf and the receive
// error configuration at the cycle given, pinned to the word at pc.
ExchangeFault configuration_fault(std::uint64_t cycle, std::uint32_t pc, std::string_view what) {
  return {.cycle = cycle,
          .exception = exception::exconf,
          .receive_error = receive_error::configuration,
          .what = what,
          .pc = pc};
}

// The stream that SEND Offset and SEND with one control continue.
struct Stream {
  // Byte address where a continued send starts: one past the last unit of the previous run.
  std::uint32_t next = 0;
  // The send control of the run that opened the stream; a SEND with one control reuses it.
  std::uint8_t control = 0;
};

// Bit 2 of the send control selects 8-byte paired units, so control 5 gives 8 bytes and control 1
// gives 4.
std::uint32_t unit_of(std::uint8_t control) { return (control & 4) != 0 ? 8 : 4; }

}  // namespace

// The strict comparison keeps the held fault on a tie, and a default fault, whose cycle is never,
// gives way to any real one.
void keep_earliest(ExchangeFault& held, const ExchangeFault& candidate) {
  if (candidate.cycle < held.cycle) held = candidate;
}

std::uint32_t ExchangeProgram::address_at(std::uint64_t cycle) const {
  // A program refused before decoding has no instructions and reports its first address.
  if (instructions.empty()) return first;
  // Instructions are taken in start order; upper_bound yields the first one starting after cycle,
  // so everything before it started at or before cycle.
  auto after = std::upper_bound(instructions.begin(), instructions.end(), cycle,
                                [](std::uint64_t c, const Instruction& i) { return c < i.start; });
  if (after == instructions.begin()) return instructions.front().address;
  // Walks back over instructions that have started and returns the first one still running; it
  // stops at an ended instruction that started strictly before cycle, passing over ended ones that
  // start exactly in cycle.
  for (auto it = after; it != instructions.begin();) {
    --it;
    if (it->end > cycle) return it->address;
    if (it->start < cycle) break;
  }
  // Nothing is running: from the horizon on, the last word (the Return) is reported; in a gap
  // between instructions, the latest one started is.
  return cycle >= horizon ? instructions.back().address : std::prev(after)->address;
}

ExchangeProgram read_exchange_program(const Sram& sram, std::uint32_t tile, std::uint32_t address, bool active) {
  ExchangeProgram program;
  program.first = address;
  program.end = address;
  // A misaligned or out-of-SRAM start faults in cycle 0 with no instructions, so address_at falls
  // back to first.
  if (address % 4 != 0 || !TileSram::contains(address, 4)) {
    program.fault = configuration_fault(0, address, "exchange program outside SRAM");
    return program;
  }
  std::uint32_t at = address;
  // Only an active tile may skip a leading sync; base then addresses the first decoded word, while
  // first still counts the sync.
  if (active && sram.read_u32(tile, at) == txu_exchange::phase_entry_sync_word) at += 4;
  const std::uint32_t base = at;
  // A tile that does not take part gets one zero-length instruction; anything but a Return there
  // faults in cycle 0.
  if (!active) {
    program.end = address + 4;
    program.instructions.push_back({.start = 0, .end = 0, .address = address});
    if (sram.read_u32(tile, address) != txu_exchange::return_word) {
      program.fault = configuration_fault(0, address, "exchange traffic on a tile that does not take part");
    }
    return program;
  }

  // The words up to the Return, two for a SENDPICP.
  std::vector<std::uint32_t> words;
  bool returned = false;
  // Reading stops at the first Return, which is kept in words, or where the next word would leave
  // SRAM.
  while (TileSram::contains(at, 4)) {
    const std::uint32_t w = sram.read_u32(tile, at);
    words.push_back(w);
    at += 4;
    if (w == txu_exchange::return_word) {
      returned = true;
      break;
    }
    // The second word of a SENDPICP is taken without the Return check, so it cannot end the scan.
    if (txu_exchange::is_send_pic_pair(w) && TileSram::contains(at, 4)) {
      words.push_back(sram.read_u32(tile, at));
      at += 4;
    }
  }
  program.end = at;
  auto decoded = diagnostic::diagnose_plan_program(words, base);
  // Running out of SRAM before a Return counts as not decoding, even when the words read do
  // decode.
  if (!decoded || !returned) {
    program.fault = configuration_fault(0, address, "exchange program does not decode");
    return program;
  }
  program.horizon = decoded->horizon;
  program.instructions.reserve(decoded->instructions.size());

  std::optional<Stream> stream;
  // Records a run and moves the stream past it; for example, 8-byte units from 0x100 with count 3
  // leave next at 0x118.
  auto add_run = [&](const diagnostic::DecodedPlanInstruction& instruction, std::uint32_t first_byte,
                     std::uint32_t count, std::uint8_t control) {
    // A send without a direction still runs; its words reach no tile.
    const std::uint32_t unit = unit_of(control);
    program.sends.push_back({.start = instruction.start_cycle,
                             .count = count,
                             .address = first_byte,
                             .unit = unit,
                             .directions = static_cast<std::uint8_t>(control & 3)});
    stream = Stream{.next = static_cast<std::uint32_t>(first_byte + std::uint64_t{count} * unit), .control = control};
  };
  // Controls carried by a send take effect send_control_delay cycles after it starts, while a
  // standalone incoming control takes effect at its instruction's end cycle.
  auto carried_controls = [&](const diagnostic::DecodedPlanInstruction& instruction,
                              const std::vector<diagnostic::IncomingControl>& controls) {
    for (const auto& control : controls) {
      program.controls.push_back(
          {.cycle = instruction.start_cycle + std::uint64_t{receive_pipeline::send_control_delay},
           .xpic = control.stream == diagnostic::IncomingControlStream::Xpic,
           .value = control.value});
    }
  };

  for (const diagnostic::DecodedPlanInstruction& instruction : decoded->instructions) {
    const std::uint32_t word_address = *instruction.address;
    program.instructions.push_back(
        {.start = instruction.start_cycle, .end = instruction.end_cycle, .address = word_address});
    std::optional<std::string_view> refused;
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, diagnostic::IncomingControl>) {
            program.controls.push_back({.cycle = instruction.end_cycle,
                                        .xpic = op.stream == diagnostic::IncomingControlStream::Xpic,
                                        .value = op.value});
          } else if constexpr (std::is_same_v<Op, diagnostic::SendOperation>) {
            switch (op.encoding) {
              // The operand counts units, so its byte address is operand times unit; a missing
              // control is 0, giving 4-byte units and no direction.
              case diagnostic::SendEncoding::Explicit: {
                const std::uint8_t control = op.send_control.value_or(0);
                add_run(instruction, op.raw_operand * unit_of(control), op.words, control);
                break;
              }
              case diagnostic::SendEncoding::PicPair: {
                carried_controls(instruction, op.controls);
                const std::uint8_t control = op.send_control.value_or(0);
                // A PIC pair with a zero control only carries controls and neither records a run
                // nor moves the stream.
                if (control != 0) add_run(instruction, op.raw_operand * unit_of(control), op.words, control);
                break;
              }
              // Continues at the stream's next byte but under its own control, which may change
              // the unit size.
              case diagnostic::SendEncoding::Offset:
                if (op.raw_operand != 0) {
                  refused = "SEND Offset with a nonzero offset field";
                } else if (!stream) {
                  refused = "SEND Offset without a stream to continue";
                } else {
                  add_run(instruction, stream->next, op.words, op.send_control.value_or(0));
                }
                break;
              case diagnostic::SendEncoding::Pic:
                if (!stream) {
                  refused = "SEND with one control without a stream to continue";
                } else {
                  carried_controls(instruction, op.controls);
                  add_run(instruction, stream->next, op.words, stream->control);
                }
                break;
            }
          } else if constexpr (std::is_same_v<Op, diagnostic::SyncOperation>) {
            refused = "synchronization inside an exchange program";
          } else if constexpr (std::is_same_v<Op, diagnostic::UnknownOperation>) {
            refused = "word outside the exchange vocabulary";
          }
        },
        instruction.operation);
    // The first refused word ends decoding; what was gathered before it stays, and the fault takes
    // that word's start cycle.
    if (refused) {
      program.fault = configuration_fault(instruction.start_cycle, word_address, *refused);
      break;
    }
  }
  // Carried controls at start plus delay can precede earlier end-cycle controls; the stable sort
  // restores cycle order and keeps program order within a cycle.
  std::stable_sort(program.controls.begin(), program.controls.end(),
                   [](const Control& a, const Control& b) { return a.cycle < b.cycle; });
  return program;
}

}  // namespace txu_sim::internal
