// PackageBuildError: the error of every package build, one variant per stage whose error it
// carries whole (and reports as its source), plus plain invalid-build texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "txu_codegen/codegen_error.hpp"
#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/low/call/kernel_abi_error.hpp"
#include "txu_codegen/low/expand/expansion_error.hpp"
#include "txu_codegen/memory/memory_layout_error.hpp"
#include "txu_codegen/mid/lowering_error.hpp"
#include "txu_codegen/place/placement_error.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "txu_codegen/tile/tile_lowering_error.hpp"
#include "txu_elf/elf_error.hpp"
#include "txu_exchange/error.hpp"
#include "txu_package/error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::package {

// A value that did not fit the narrower integer type it was converted to.
struct IntegerConversionError {
  std::string message() const { return "out of range integral type conversion attempted"; }
  friend bool operator==(const IntegerConversionError&, const IntegerConversionError&) = default;
};

struct PackageBuildError {
  // A plain invalid-build text.
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };

  // In display order.
  using Variant = std::variant<CodegenError, txu_elf::ElfError, txu_exchange::ExchangeError, txu_package::PackageError,
                               std::error_code, IntegerConversionError, Invalid, mid::LoweringError,
                               low::expand::ExpansionError, low::call::KernelAbiError, place::PlacementError,
                               exchange::ExchangeLoweringError, tile::TileLoweringError, storage::StorageError>;

  // Every carried error converts implicitly into its case.
  template <zelvor::CaseOf<Variant> Case>
  PackageBuildError(Case error) : variant(std::move(error)) {}
  // A memory layout failure has no case of its own: it becomes Invalid with its text.
  PackageBuildError(const memory::MemoryLayoutError& error) : variant(Invalid{error.message()}) {}

  std::string message() const;
  // The carried error for every case but Invalid.
  std::optional<zelvor::Error> source() const;

  Variant variant;
};

// An Invalid build error with a copy of `text`.
PackageBuildError invalid(std::string_view text);

void debug_format(std::string& out, const PackageBuildError& error);

}  // namespace txu_codegen::package
