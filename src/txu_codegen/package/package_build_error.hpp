// PackageBuildError: the error of every package build, one variant per stage whose error it
// carries whole (and reports as its source), plus plain invalid-build texts.
#pragma once

#include <cstdint>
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

class PackageBuildError {
 public:
  // In display order.
  enum class Kind : std::uint8_t {
    Codegen,
    Elf,
    Exchange,
    Package,
    Io,
    Integer,
    Invalid,
    Mid,
    Low,
    Kernel,
    Placement,
    ExchangeLowering,
    TileLowering,
    Storage,
  };

  // Every carried error converts implicitly into its variant.
  PackageBuildError(CodegenError error) : kind_(Kind::Codegen), error_(std::move(error)) {}
  PackageBuildError(txu_elf::ElfError error) : kind_(Kind::Elf), error_(std::move(error)) {}
  PackageBuildError(txu_exchange::ExchangeError error) : kind_(Kind::Exchange), error_(error) {}
  PackageBuildError(txu_package::PackageError error) : kind_(Kind::Package), error_(std::move(error)) {}
  PackageBuildError(std::error_code error) : kind_(Kind::Io), error_(error) {}
  PackageBuildError(IntegerConversionError error) : kind_(Kind::Integer), error_(error) {}
  PackageBuildError(mid::LoweringError error) : kind_(Kind::Mid), error_(std::move(error)) {}
  PackageBuildError(low::expand::ExpansionError error) : kind_(Kind::Low), error_(std::move(error)) {}
  PackageBuildError(low::call::KernelAbiError error) : kind_(Kind::Kernel), error_(std::move(error)) {}
  PackageBuildError(place::PlacementError error) : kind_(Kind::Placement), error_(std::move(error)) {}
  PackageBuildError(exchange::ExchangeLoweringError error) : kind_(Kind::ExchangeLowering), error_(std::move(error)) {}
  PackageBuildError(tile::TileLoweringError error) : kind_(Kind::TileLowering), error_(std::move(error)) {}
  PackageBuildError(storage::StorageError error) : kind_(Kind::Storage), error_(error) {}
  // A memory layout failure has no variant of its own: it becomes Invalid with its text.
  PackageBuildError(const memory::MemoryLayoutError& error) : PackageBuildError(invalid_text(error.message())) {}

  static PackageBuildError invalid_text(std::string text) {
    PackageBuildError error{IntegerConversionError{}};
    error.kind_ = Kind::Invalid;
    error.error_ = Text{std::move(text)};
    return error;
  }
  static PackageBuildError integer() { return IntegerConversionError{}; }

  Kind kind() const { return kind_; }
  // The carried error of this variant, or null.
  template <class E>
  const E* get_if() const {
    return std::get_if<E>(&error_);
  }
  // Invalid: the text.
  const std::string* invalid_message() const {
    const auto* text = std::get_if<Text>(&error_);
    return text == nullptr ? nullptr : &text->text;
  }

  std::string message() const;
  // The carried error for every variant but Invalid.
  std::optional<zelvor::Error> source() const;

 private:
  struct Text {
    std::string text;
  };

  Kind kind_;
  std::variant<CodegenError, txu_elf::ElfError, txu_exchange::ExchangeError, txu_package::PackageError,
               std::error_code, IntegerConversionError, Text, mid::LoweringError, low::expand::ExpansionError,
               low::call::KernelAbiError, place::PlacementError, exchange::ExchangeLoweringError, tile::TileLoweringError,
               storage::StorageError>
      error_;
};

// An Invalid build error with a copy of `text`.
PackageBuildError invalid(std::string_view text);

void debug_format(std::string& out, const PackageBuildError& error);

}  // namespace txu_codegen::package
