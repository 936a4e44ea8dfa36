// The exchange conflict score: how much data tiles send from and receive into the same memory
// element within one exchange phase, for any placement of one program. The traffic is extracted
// once; each placement is then scored from shard addresses alone.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/place/placement.hpp"
#include "txu_codegen/storage/byte_span.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::place::exchange {

// One contiguous byte range a tile sends or receives, as an offset into its block value.
struct Access {
  storage::ByteSpan span;
  std::uint32_t shard = 0;  // the BlockValueId

  friend bool operator==(const Access&, const Access&) = default;
};

// The accesses of one tile in one phase in which it both sends and receives.
struct Traffic {
  std::vector<Access> sends;
  std::vector<Access> receives;

  friend bool operator==(const Traffic&, const Traffic&) = default;
};

struct ExchangeConflicts {
  std::vector<Traffic> traffic;  // by phase, then tile

  // The physical byte spans of every view of every logical exchange, kept per (phase, tile) where
  // the tile both sends and receives. Fails on a view naming another block value, or with the
  // span computation's error.
  static std::expected<ExchangeConflicts, storage::StorageError> create(const low::LowProgram& program);

  // Over every traffic entry, the sum of send length × receive length over the pairs of accesses
  // whose memory elements (lengths rounded up to whole words) intersect; 0 means no conflict.
  // Every accessed shard must have an address in `placement`.
  zelvor::u128 score(const Placement& placement) const;

  friend bool operator==(const ExchangeConflicts&, const ExchangeConflicts&) = default;
};

}  // namespace txu_codegen::place::exchange
