// Construction, messages, causes and debug forms of expansion errors.
#include "txu_codegen/low/expand/expansion_error.hpp"

#include <utility>

#include <fmt/core.h>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::low::expand {

namespace {

ExpansionError of_kind(ExpansionError::Kind kind) {
  ExpansionError error;
  error.kind = kind;
  return error;
}

}  // namespace

ExpansionError ExpansionError::empty_tile_group() { return of_kind(Kind::EmptyTileGroup); }

ExpansionError ExpansionError::unknown_value(mid::MidValueId value) {
  ExpansionError error = of_kind(Kind::UnknownValue);
  error.value = value;
  return error;
}

ExpansionError ExpansionError::result_arity() { return of_kind(Kind::ResultArity); }
ExpansionError ExpansionError::invalid_operator_plan() { return of_kind(Kind::InvalidOperatorPlan); }
ExpansionError ExpansionError::invalid_conversion_plan() { return of_kind(Kind::InvalidConversionPlan); }
ExpansionError ExpansionError::invalid_repeat() { return of_kind(Kind::InvalidRepeat); }

ExpansionError ExpansionError::repeat_requires_in_place(std::size_t carried) {
  ExpansionError error = of_kind(Kind::RepeatRequiresInPlace);
  error.index = carried;
  return error;
}

ExpansionError ExpansionError::invalid_iterated_blocks(std::size_t sequence) {
  ExpansionError error = of_kind(Kind::InvalidIteratedBlocks);
  error.index = sequence;
  return error;
}

ExpansionError ExpansionError::id_overflow() { return of_kind(Kind::IdOverflow); }

ExpansionError ExpansionError::from_layout(mid::layout::LayoutError layout_error) {
  ExpansionError error = of_kind(Kind::Layout);
  error.layout = std::move(layout_error);
  return error;
}

ExpansionError ExpansionError::from_storage(storage::StorageError storage_error) {
  ExpansionError error = of_kind(Kind::Storage);
  error.storage = storage_error;
  return error;
}

std::string ExpansionError::message() const {
  switch (kind) {
    case Kind::EmptyTileGroup:
      return "tile expansion requires a nonzero tile count";
    case Kind::UnknownValue:
      return fmt::format("value {} does not exist", zelvor::debug_string(value));
    case Kind::ResultArity:
      return "operation must have exactly one result";
    case Kind::InvalidOperatorPlan:
      return "operator plan is incompatible with its values or block dimensions";
    case Kind::InvalidConversionPlan:
      return "conversion plan is incompatible with its input or output";
    case Kind::InvalidRepeat:
      return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
    case Kind::RepeatRequiresInPlace:
      return fmt::format("repeat carried value {} cannot alias its body argument", index);
    case Kind::InvalidIteratedBlocks:
      return fmt::format("repeat iterated input {} cannot be represented as equal contiguous blocks", index);
    case Kind::IdOverflow:
      return "too many logical shards or exchange phases";
    case Kind::Layout:
      return fmt::format("invalid tensor layout: {}", layout.message());
    case Kind::Storage:
      return fmt::format("invalid tensor storage view: {}", storage.message());
  }
  return {};
}

std::optional<zelvor::Error> ExpansionError::source() const {
  if (kind == Kind::Layout) return zelvor::Error::from(layout);
  if (kind == Kind::Storage) return zelvor::Error::from(storage);
  return std::nullopt;
}

void debug_format(std::string& out, const ExpansionError& error) {
  switch (error.kind) {
    case ExpansionError::Kind::EmptyTileGroup: out += "EmptyTileGroup"; return;
    case ExpansionError::Kind::UnknownValue: zelvor::debug_tuple(out, "UnknownValue", error.value); return;
    case ExpansionError::Kind::ResultArity: out += "ResultArity"; return;
    case ExpansionError::Kind::InvalidOperatorPlan: out += "InvalidOperatorPlan"; return;
    case ExpansionError::Kind::InvalidConversionPlan: out += "InvalidConversionPlan"; return;
    case ExpansionError::Kind::InvalidRepeat: out += "InvalidRepeat"; return;
    case ExpansionError::Kind::RepeatRequiresInPlace:
      zelvor::debug_tuple(out, "RepeatRequiresInPlace", error.index);
      return;
    case ExpansionError::Kind::InvalidIteratedBlocks:
      zelvor::debug_tuple(out, "InvalidIteratedBlocks", error.index);
      return;
    case ExpansionError::Kind::IdOverflow: out += "IdOverflow"; return;
    case ExpansionError::Kind::Layout: zelvor::debug_tuple(out, "Layout", error.layout); return;
    case ExpansionError::Kind::Storage: zelvor::debug_tuple(out, "Storage", error.storage); return;
  }
}

}  // namespace txu_codegen::low::expand
