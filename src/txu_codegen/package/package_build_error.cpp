// Messages and sources of package build errors.
#include "txu_codegen/package/package_build_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::package {

namespace {

std::string_view template_of(PackageBuildError::Kind kind) {
  using Kind = PackageBuildError::Kind;
  switch (kind) {
    case Kind::Codegen:
      return "code generation failed: ";
    case Kind::Elf:
      return "ELF processing failed: ";
    case Kind::Exchange:
      return "exchange encoding failed: ";
    case Kind::Package:
      return "package construction failed: ";
    case Kind::Io:
      return "I/O error: ";
    case Kind::Integer:
      return "integer conversion failed: ";
    case Kind::Invalid:
      return "invalid package build: ";
    case Kind::Mid:
      return "mid-level lowering failed: ";
    case Kind::Low:
      return "tile scheduling failed: ";
    case Kind::Kernel:
      return "kernel planning failed: ";
    case Kind::Placement:
      return "placement failed: ";
    case Kind::ExchangeLowering:
      return "exchange lowering failed: ";
    case Kind::TileLowering:
      return "tile-program lowering failed: ";
    case Kind::Storage:
      return "storage layout failed: ";
  }
  return {};
}

std::string_view name_of(PackageBuildError::Kind kind) {
  using Kind = PackageBuildError::Kind;
  switch (kind) {
    case Kind::Codegen:
      return "Codegen";
    case Kind::Elf:
      return "Elf";
    case Kind::Exchange:
      return "Exchange";
    case Kind::Package:
      return "Package";
    case Kind::Io:
      return "Io";
    case Kind::Integer:
      return "Integer";
    case Kind::Invalid:
      return "Invalid";
    case Kind::Mid:
      return "Mid";
    case Kind::Low:
      return "Low";
    case Kind::Kernel:
      return "Kernel";
    case Kind::Placement:
      return "Placement";
    case Kind::ExchangeLowering:
      return "ExchangeLowering";
    case Kind::TileLowering:
      return "TileLowering";
    case Kind::Storage:
      return "Storage";
  }
  return {};
}

// The carried error's own text.
std::string inner_message(const PackageBuildError& error) {
  if (const auto* text = error.invalid_message()) return *text;
  if (const auto* io = error.get_if<std::error_code>()) return io->message();
  if (const auto* codegen = error.get_if<CodegenError>()) return codegen->message();
  if (const auto* elf = error.get_if<txu_elf::ElfError>()) return elf->message();
  if (const auto* exchange = error.get_if<txu_exchange::ExchangeError>()) return exchange->message();
  if (const auto* package = error.get_if<txu_package::PackageError>()) return package->message();
  if (const auto* integer = error.get_if<IntegerConversionError>()) return integer->message();
  if (const auto* mid = error.get_if<mid::LoweringError>()) return mid->message();
  if (const auto* low = error.get_if<low::expand::ExpansionError>()) return low->message();
  if (const auto* kernel = error.get_if<low::call::KernelAbiError>()) return kernel->message();
  if (const auto* placement = error.get_if<place::PlacementError>()) return placement->message();
  if (const auto* exchange = error.get_if<exchange::ExchangeLoweringError>()) return exchange->message();
  if (const auto* tile = error.get_if<tile::TileLoweringError>()) return tile->message();
  if (const auto* storage = error.get_if<storage::StorageError>()) return storage->message();
  return {};
}

}  // namespace

std::string PackageBuildError::message() const {
  std::string out(template_of(kind_));
  out += inner_message(*this);
  return out;
}

std::optional<zelvor::Error> PackageBuildError::source() const {
  if (kind_ == Kind::Invalid) return std::nullopt;
  if (const auto* io = get_if<std::error_code>()) return zelvor::Error(io->message());
  if (const auto* codegen = get_if<CodegenError>()) return zelvor::Error::from(*codegen);
  if (const auto* elf = get_if<txu_elf::ElfError>()) return zelvor::Error::from(*elf);
  if (const auto* exchange = get_if<txu_exchange::ExchangeError>()) return zelvor::Error::from(*exchange);
  if (const auto* package = get_if<txu_package::PackageError>()) return zelvor::Error::from(*package);
  if (const auto* integer = get_if<IntegerConversionError>()) return zelvor::Error::from(*integer);
  if (const auto* mid = get_if<mid::LoweringError>()) return zelvor::Error::from(*mid);
  if (const auto* low = get_if<low::expand::ExpansionError>()) return zelvor::Error::from(*low);
  if (const auto* kernel = get_if<low::call::KernelAbiError>()) return zelvor::Error::from(*kernel);
  if (const auto* placement = get_if<place::PlacementError>()) return zelvor::Error::from(*placement);
  if (const auto* exchange = get_if<exchange::ExchangeLoweringError>()) return zelvor::Error::from(*exchange);
  if (const auto* tile = get_if<tile::TileLoweringError>()) return zelvor::Error::from(*tile);
  if (const auto* storage = get_if<storage::StorageError>()) return zelvor::Error::from(*storage);
  return std::nullopt;
}

PackageBuildError invalid(std::string_view text) { return PackageBuildError::invalid_text(std::string(text)); }

void debug_format(std::string& out, const PackageBuildError& error) {
  zelvor::debug_tuple(out, name_of(error.kind()), inner_message(error));
}

}  // namespace txu_codegen::package
