// The GEMM orientation and the staging choices of a GEMM plan: how partial sums are reduced and
// how a local weight operand is staged on its tile.
#pragma once

#include <cstdint>
#include <string>

namespace txu_codegen::mid {

// `Normal`: the left matrix-unit operand is input 0 and the weights are input 1. `Swapped`: the
// transposed problem, with the roles of the inputs exchanged and the output produced transposed.
enum class GemmOrientation : std::uint8_t { Normal, Swapped };

// `Complete`: all partial sums are exchanged in one step; `Streamed`: one partial per step.
enum class ReductionStaging : std::uint8_t { Complete, Streamed };

// How an operand is staged on its tile; its materialization is direct exactly for `Direct`.
enum class LocalOperandStaging : std::uint8_t { Direct, MatchRemote };

inline void debug_format(std::string& out, GemmOrientation orientation) {
  out += orientation == GemmOrientation::Normal ? "Normal" : "Swapped";
}

inline void debug_format(std::string& out, ReductionStaging staging) {
  out += staging == ReductionStaging::Complete ? "Complete" : "Streamed";
}

inline void debug_format(std::string& out, LocalOperandStaging staging) {
  out += staging == LocalOperandStaging::Direct ? "Direct" : "MatchRemote";
}

}  // namespace txu_codegen::mid
