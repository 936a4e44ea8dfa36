// The price of converting a tensor between two layouts: total cycles, the exchange part of them and
// the bytes of exchange-row descriptors the conversion adds.
#pragma once

#include <cstdint>
#include <string>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::estimate::cycles {

struct RearrangementCost {
  // The figure of every field of an unsupported conversion: high enough to lose every comparison,
  // low enough that sums of a few of them do not saturate.
  static constexpr std::uint64_t unsupported_figure = (std::uint64_t{1} << 61) - 1;

  std::uint64_t cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t exchange_row_bytes = 0;

  static constexpr RearrangementCost unsupported() {
    return RearrangementCost{unsupported_figure, unsupported_figure, unsupported_figure};
  }

  friend bool operator==(const RearrangementCost&, const RearrangementCost&) = default;
};

inline void debug_format(std::string& out, const RearrangementCost& cost) {
  zelvor::DebugStruct(out, "RearrangementCost")
      .field("cycles", cost.cycles)
      .field("exchange_cycles", cost.exchange_cycles)
      .field("exchange_row_bytes", cost.exchange_row_bytes)
      .finish();
}

}  // namespace txu_codegen::estimate::cycles
