// Messages and sources of package build errors.
#include "txu_codegen/package/package_build_error.hpp"

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::package {

namespace {

// The debug name and the message prefix of each case.
struct CaseText {
  // The name goes into debug output and the prefix starts every message.
  std::string_view name;
  std::string_view prefix;
};

// There is one overload per alternative of the error variant; `std::visit` picks the overload by
// type, so an alternative without one does not compile.
CaseText case_text(const CodegenError&) { return {"Codegen", "code generation failed: "}; }
CaseText case_text(const txu_elf::ElfError&) { return {"Elf", "ELF processing failed: "}; }
CaseText case_text(const txu_exchange::ExchangeError&) { return {"Exchange", "exchange encoding failed: "}; }
CaseText case_text(const txu_package::PackageError&) { return {"Package", "package construction failed: "}; }
CaseText case_text(const std::error_code&) { return {"Io", "I/O error: "}; }
CaseText case_text(const IntegerConversionError&) { return {"Integer", "integer conversion failed: "}; }
CaseText case_text(const PackageBuildError::Invalid&) { return {"Invalid", "invalid package build: "}; }
CaseText case_text(const mid::LoweringError&) { return {"Mid", "mid-level lowering failed: "}; }
CaseText case_text(const low::expand::ExpansionError&) { return {"Low", "tile scheduling failed: "}; }
CaseText case_text(const low::call::KernelAbiError&) { return {"Kernel", "kernel planning failed: "}; }
CaseText case_text(const place::PlacementError&) { return {"Placement", "placement failed: "}; }
CaseText case_text(const exchange::ExchangeLoweringError&) {
  return {"ExchangeLowering", "exchange lowering failed: "};
}
CaseText case_text(const tile::TileLoweringError&) { return {"TileLowering", "tile-program lowering failed: "}; }
CaseText case_text(const storage::StorageError&) { return {"Storage", "storage layout failed: "}; }

// The carried error's own text.
std::string inner_message(const PackageBuildError::Invalid& error) { return error.text; }
std::string inner_message(const auto& error) { return error.message(); }

}  // namespace

// Prefix plus inner text, e.g. Invalid with "binding has no shards" gives "invalid package build:
// binding has no shards".
std::string PackageBuildError::message() const {
  return std::visit(
      [](const auto& error) {
        std::string out(case_text(error).prefix);
        out += inner_message(error);
        return out;
      },
      variant);
}

// Invalid errors have no underlying cause, so they give no source; every other case is wrapped as
// its source error.
std::optional<zelvor::Error> PackageBuildError::source() const {
  return std::visit(
      []<class Case>(const Case& error) -> std::optional<zelvor::Error> {
        if constexpr (std::same_as<Case, Invalid>) {
          return std::nullopt;
        } else {
          return zelvor::Error::from(error);
        }
      },
      variant);
}

// Wraps `text` as an Invalid case; its message gets the "invalid package build: " prefix.
PackageBuildError invalid(std::string_view text) { return PackageBuildError::Invalid{std::string(text)}; }

// Writes a tuple of the case's debug name, such as "Invalid", and the inner text, without the
// message prefix.
void debug_format(std::string& out, const PackageBuildError& error) {
  std::visit([&out](const auto& value) { zelvor::debug_tuple(out, case_text(value).name, inner_message(value)); },
             error.variant);
}

}  // namespace txu_codegen::package
