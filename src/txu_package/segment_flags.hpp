// The flags of a tile image's segment: what the tile may do with the segment's bytes, bit by bit,
// and the one set of bits for each kind of segment a package holds.
#pragma once

#include <cstdint>

namespace txu_package {

struct SegmentFlags {
  static constexpr std::uint32_t readable = 1;
  static constexpr std::uint32_t writable = 2;
  static constexpr std::uint32_t executable = 4;

  // Code: the entry stub, the linked runtime and kernels, exchange rows, generated tile code and
  // host exchange programs.
  static constexpr std::uint32_t code = readable | executable;
  // Memory the program writes: the runtime state and the data blocks of a tile-program package.
  static constexpr std::uint32_t writable_data = readable | writable;
  // Data the program only reads: the data blocks and descriptors of host transfers.
  static constexpr std::uint32_t read_only_data = readable;
};

}  // namespace txu_package
