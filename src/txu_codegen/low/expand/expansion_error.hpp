// The error of the tile-graph expansion and of every builder operation; layout and storage errors
// are kept whole as its cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "txu_codegen/mid/layout/layout_error.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/storage/storage_error.hpp"
#include "zelvor/error.hpp"

namespace txu_codegen::low::expand {

struct ExpansionError {
  enum class Kind : std::uint8_t {
    EmptyTileGroup,
    UnknownValue,
    ResultArity,
    InvalidOperatorPlan,
    InvalidConversionPlan,
    InvalidRepeat,
    RepeatRequiresInPlace,
    InvalidIteratedBlocks,
    IdOverflow,
    Layout,
    Storage,
  };

  Kind kind = Kind::EmptyTileGroup;
  mid::MidValueId value;          // UnknownValue
  std::size_t index = 0;          // RepeatRequiresInPlace, InvalidIteratedBlocks
  mid::layout::LayoutError layout = mid::layout::LayoutError::EmptyTileGroup{};  // Layout
  storage::StorageError storage;    // Storage

  static ExpansionError empty_tile_group();
  static ExpansionError unknown_value(mid::MidValueId value);
  static ExpansionError result_arity();
  static ExpansionError invalid_operator_plan();
  static ExpansionError invalid_conversion_plan();
  static ExpansionError invalid_repeat();
  static ExpansionError repeat_requires_in_place(std::size_t carried);
  static ExpansionError invalid_iterated_blocks(std::size_t sequence);
  static ExpansionError id_overflow();
  static ExpansionError from_layout(mid::layout::LayoutError error);
  static ExpansionError from_storage(storage::StorageError error);

  std::string message() const;
  // The wrapped layout or storage error; nothing for the other variants.
  std::optional<zelvor::Error> source() const;

  friend bool operator==(const ExpansionError&, const ExpansionError&) = default;
};

void debug_format(std::string& out, const ExpansionError& error);

}  // namespace txu_codegen::low::expand
