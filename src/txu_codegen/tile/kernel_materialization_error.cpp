// Construction, messages and debug form of kernel materialization errors.
#include "txu_codegen/tile/kernel_materialization_error.hpp"

#include <fmt/core.h>

#include <ostream>
#include <utility>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::tile {
namespace {

KernelMaterializationError of_kind(KernelMaterializationError::Kind kind) {
  KernelMaterializationError error;
  error.kind = kind;
  return error;
}

}  // namespace

KernelMaterializationError KernelMaterializationError::from_abi(low::call::KernelAbiError cause) {
  KernelMaterializationError error = of_kind(Kind::Abi);
  error.abi = std::move(cause);
  return error;
}

KernelMaterializationError KernelMaterializationError::from_storage(storage::StorageError cause) {
  KernelMaterializationError error = of_kind(Kind::Storage);
  error.storage = cause;
  return error;
}

KernelMaterializationError KernelMaterializationError::unplaced_shard(low::graph::BlockValueId shard) {
  KernelMaterializationError error = of_kind(Kind::UnplacedShard);
  error.shard = shard;
  return error;
}

KernelMaterializationError KernelMaterializationError::fragmented_view(low::graph::BlockValueId shard,
                                                                       std::size_t spans) {
  KernelMaterializationError error = of_kind(Kind::FragmentedView);
  error.shard = shard;
  error.spans = spans;
  return error;
}

KernelMaterializationError KernelMaterializationError::address_overflow() { return of_kind(Kind::AddressOverflow); }

std::string KernelMaterializationError::message() const {
  switch (kind) {
    case Kind::Abi:
      return abi.message();
    case Kind::Storage:
      return storage.message();
    case Kind::UnplacedShard:
      return fmt::format("shard {} has no assigned address", shard.index);
    case Kind::FragmentedView:
      return fmt::format("kernel operand view of shard {} has {} physical byte spans", shard.index, spans);
    case Kind::AddressOverflow:
      return "placed kernel address overflowed";
  }
  return {};
}

void debug_format(std::string& out, const KernelMaterializationError& error) {
  using Kind = KernelMaterializationError::Kind;
  switch (error.kind) {
    case Kind::Abi:
      zelvor::debug_tuple(out, "Abi", error.abi);
      return;
    case Kind::Storage:
      zelvor::debug_tuple(out, "Storage", error.storage);
      return;
    case Kind::UnplacedShard:
      zelvor::debug_tuple(out, "UnplacedShard", error.shard);
      return;
    case Kind::FragmentedView:
      zelvor::DebugStruct(out, "FragmentedView").field("shard", error.shard).field("spans", error.spans).finish();
      return;
    case Kind::AddressOverflow:
      out += "AddressOverflow";
      return;
  }
}

void PrintTo(const KernelMaterializationError& error, std::ostream* out) { *out << zelvor::debug_string(error); }

}  // namespace txu_codegen::tile
