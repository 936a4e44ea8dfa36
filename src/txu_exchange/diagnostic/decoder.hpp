// Decoding of exchange instruction words back into timed operations, and the text listings of a
// decoded program (used by validation, exchange inspection and device-failure reports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "txu_exchange/error.hpp"

namespace txu_exchange::diagnostic {

enum class IncomingControlStream : std::uint8_t { Pic, Xpic };

enum class SendEncoding : std::uint8_t { Explicit, Offset, Pic, PicPair };

struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;

  friend bool operator==(const IncomingControl&, const IncomingControl&) = default;
  friend auto operator<=>(const IncomingControl&, const IncomingControl&) = default;
};

struct DelayOperation {
  friend bool operator==(const DelayOperation&, const DelayOperation&) = default;
};

struct SendOperation {
  SendEncoding encoding = SendEncoding::Explicit;
  std::uint32_t words = 0;
  std::uint32_t raw_operand = 0;
  std::optional<std::uint8_t> send_control = {};
  std::vector<IncomingControl> controls = {};

  friend bool operator==(const SendOperation&, const SendOperation&) = default;
};

struct SyncOperation {
  std::uint8_t kind = 0;
  friend bool operator==(const SyncOperation&, const SyncOperation&) = default;
};

struct ReturnOperation {
  friend bool operator==(const ReturnOperation&, const ReturnOperation&) = default;
};

struct UnknownOperation {
  std::uint32_t word = 0;
  friend bool operator==(const UnknownOperation&, const UnknownOperation&) = default;
};

// Delay, IncomingControl, Send, Sync, Return or Unknown, in that order.
using PlanOperation =
    std::variant<DelayOperation, IncomingControl, SendOperation, SyncOperation, ReturnOperation, UnknownOperation>;

struct DecodedPlanInstruction {
  PlanOperation operation;
  std::optional<std::uint32_t> address = {};  // tile byte address of the first word, with a base only
  std::uint32_t word_index = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions = {};
  std::uint32_t horizon = 0;     // sum of all durations
  std::uint32_t word_count = 0;  // number of input words

  // The whole listing, one line per instruction.
  std::string render() const;
  // The listing around the instruction that holds `address`, `radius` lines on each side, the
  // focus line marked with ">".
  std::string render_around_address(std::uint32_t address, std::size_t radius) const;
};

// Decodes words into timed operations starting at cycle 0. Unknown words never fail; a truncated
// SENDPICP and 32-bit overflow of the cycle or address counters do.
std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                          std::optional<std::uint32_t> base);

void debug_format(std::string& out, IncomingControlStream stream);
void debug_format(std::string& out, SendEncoding encoding);
void debug_format(std::string& out, const IncomingControl& control);
void debug_format(std::string& out, const SendOperation& send);
void debug_format(std::string& out, const PlanOperation& operation);

}  // namespace txu_exchange::diagnostic
