// KernelMaterializationError: the error of turning a kernel run into a compute call at placed
// addresses: the kernel call interface's and storage maths' errors, unplaced or fragmented views,
// and addresses beyond 32 bits.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

#include "txu_codegen/low/call/kernel_abi_error.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::tile {

struct KernelMaterializationError {
  struct Abi {
    low::call::KernelAbiError error;
    bool operator==(const Abi&) const = default;
  };
  struct Storage {
    storage::StorageError error;
    bool operator==(const Storage&) const = default;
  };
  struct UnplacedShard {
    low::graph::BlockValueId shard;
    bool operator==(const UnplacedShard&) const = default;
  };
  struct FragmentedView {
    low::graph::BlockValueId shard;
    std::size_t spans = 0;
    bool operator==(const FragmentedView&) const = default;
  };
  struct AddressOverflow {
    bool operator==(const AddressOverflow&) const = default;
  };

  using Variant = std::variant<Abi, Storage, UnplacedShard, FragmentedView, AddressOverflow>;

  template <zelvor::CaseOf<Variant> Case>
  KernelMaterializationError(Case error) : variant(std::move(error)) {}

  std::string message() const;

  friend bool operator==(const KernelMaterializationError&, const KernelMaterializationError&) = default;

  Variant variant;
};

void debug_format(std::string& out, const KernelMaterializationError& error);

// Lets test frameworks print the error readably.
void PrintTo(const KernelMaterializationError& error, std::ostream* out);

}  // namespace txu_codegen::tile
