// The error of the tile-graph expansion and of every builder operation; layout and storage errors
// are kept whole as its cause.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "txu_codegen/mid/layout/layout_error.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::low::expand {

// A closed set of failure cases held in one variant; each case struct has defaulted equality, so
// two errors compare equal only when the active case and its payload match.
struct ExpansionError {
  struct EmptyTileGroup {
    bool operator==(const EmptyTileGroup&) const = default;
  };
  struct UnknownValue {
    mid::MidValueId value;
    bool operator==(const UnknownValue&) const = default;
  };
  struct ResultArity {
    bool operator==(const ResultArity&) const = default;
  };
  struct InvalidOperatorPlan {
    bool operator==(const InvalidOperatorPlan&) const = default;
  };
  struct InvalidConversionPlan {
    bool operator==(const InvalidConversionPlan&) const = default;
  };
  struct InvalidRepeat {
    bool operator==(const InvalidRepeat&) const = default;
  };
  // The carried value.
  struct RepeatRequiresInPlace {
    // Position of the offending carried value among the repeat's carried values; the message
    // prints it as given.
    std::size_t index = 0;
    bool operator==(const RepeatRequiresInPlace&) const = default;
  };
  // The iterated input.
  struct InvalidIteratedBlocks {
    // Position of the offending iterated input among the repeat's inputs.
    std::size_t index = 0;
    bool operator==(const InvalidIteratedBlocks&) const = default;
  };
  struct IdOverflow {
    bool operator==(const IdOverflow&) const = default;
  };
  // Keeps the whole LayoutError so that source() and the message can reuse it.
  struct Layout {
    mid::layout::LayoutError error;
    bool operator==(const Layout&) const = default;
  };
  struct Storage {
    storage::StorageError error;
    bool operator==(const Storage&) const = default;
  };

  using Variant =
      std::variant<EmptyTileGroup, UnknownValue, ResultArity, InvalidOperatorPlan, InvalidConversionPlan, InvalidRepeat,
                   RepeatRequiresInPlace, InvalidIteratedBlocks, IdOverflow, Layout, Storage>;

  // Non-explicit, so a case struct converts to ExpansionError on its own; the test's table
  // initializers and the std::unexpected(ExpansionError::InvalidOperatorPlan{}) returns in
  // gemm.cpp depend on this.
  template <zelvor::CaseOf<Variant> Case>
  ExpansionError(Case error) : variant(std::move(error)) {}

  std::string message() const;
  // The wrapped layout or storage error; nothing for the other cases.
  std::optional<zelvor::Error> source() const;

  // Compares the variants, which means comparing the active alternative and then that
  // alternative's fields.
  friend bool operator==(const ExpansionError&, const ExpansionError&) = default;

  // Public so that visitors such as message() and debug_format can dispatch on it directly.
  Variant variant;
};

// zelvor::debug_string on an ExpansionError produces this output, as the test checks.
void debug_format(std::string& out, const ExpansionError& error);

}  // namespace txu_codegen::low::expand
