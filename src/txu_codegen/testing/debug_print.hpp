// Makes GoogleTest print the compiler's value types in their debug form.
#pragma once

#include <ostream>

#include "zelvor/debug_format.hpp"

// Each expansion declares a PrintTo template in the current namespace. The template takes part
// only for types that have a debug_format overload, and GoogleTest finds it by argument-dependent
// lookup on a value of such a type.
#define TXU_CODEGEN_DEBUG_PRINT_IN_NAMESPACE                                         \
  template <class T>                                                                 \
  requires requires(std::string & out, const T& value) { debug_format(out, value); } \
  void PrintTo(const T& value, std::ostream* os) { *os << zelvor::debug_string(value); }

namespace txu_codegen::graph {
TXU_CODEGEN_DEBUG_PRINT_IN_NAMESPACE
namespace view {
// A nested namespace needs its own expansion, because argument-dependent lookup searches only the
// innermost namespace that encloses a type.
TXU_CODEGEN_DEBUG_PRINT_IN_NAMESPACE
}
}  // namespace txu_codegen::graph

namespace txu_codegen::mid {
namespace layout {
TXU_CODEGEN_DEBUG_PRINT_IN_NAMESPACE
}
namespace resolved {
TXU_CODEGEN_DEBUG_PRINT_IN_NAMESPACE
}
}  // namespace txu_codegen::mid

namespace txu_codegen::storage {
TXU_CODEGEN_DEBUG_PRINT_IN_NAMESPACE
}

#undef TXU_CODEGEN_DEBUG_PRINT_IN_NAMESPACE
