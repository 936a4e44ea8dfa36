// A contiguous byte range of a shard's storage, relative to the shard's first byte.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::storage {

struct ByteSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;

  friend constexpr auto operator<=>(const ByteSpan&, const ByteSpan&) = default;
};

inline void debug_format(std::string& out, const ByteSpan& span) {
  zelvor::DebugStruct(out, "ByteSpan").field("offset", span.offset).field("length", span.length).finish();
}

}  // namespace txu_codegen::storage
