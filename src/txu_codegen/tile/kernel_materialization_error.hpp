// KernelMaterializationError: the error of turning a kernel run into a compute call at placed
// addresses: the kernel call interface's and storage maths' errors, unplaced or fragmented views,
// and addresses beyond 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "txu_codegen/low/call/kernel_abi_error.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/storage/storage_error.hpp"

namespace txu_codegen::tile {

struct KernelMaterializationError {
  enum class Kind : std::uint8_t { Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow };

  Kind kind = Kind::AddressOverflow;
  low::call::KernelAbiError abi;   // Abi: the cause
  storage::StorageError storage = storage::StorageError::Overflow{};  // Storage: the cause
  low::graph::BlockValueId shard;  // UnplacedShard, FragmentedView
  std::size_t spans = 0;           // FragmentedView

  static KernelMaterializationError from_abi(low::call::KernelAbiError error);
  static KernelMaterializationError from_storage(storage::StorageError error);
  static KernelMaterializationError unplaced_shard(low::graph::BlockValueId shard);
  static KernelMaterializationError fragmented_view(low::graph::BlockValueId shard, std::size_t spans);
  static KernelMaterializationError address_overflow();

  std::string message() const;

  friend bool operator==(const KernelMaterializationError&, const KernelMaterializationError&) = default;
};

void debug_format(std::string& out, const KernelMaterializationError& error);

// Lets test frameworks print the error readably.
void PrintTo(const KernelMaterializationError& error, std::ostream* out);

}  // namespace txu_codegen::tile
