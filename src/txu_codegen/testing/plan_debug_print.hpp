// Makes GoogleTest print the operator plan and mid-level program types in their debug form.
#pragma once

#include <ostream>
#include <string>

#include "zelvor/debug_format.hpp"

// Each expansion gives the current namespace a PrintTo template. The template applies only where
// debug_format(out, value) compiles, and GoogleTest finds it by argument-dependent lookup.
#define TXU_CODEGEN_PLAN_DEBUG_PRINT                                                 \
  template <class T>                                                                 \
  requires requires(std::string & out, const T& value) { debug_format(out, value); } \
  void PrintTo(const T& value, std::ostream* os) { *os << zelvor::debug_string(value); }

namespace txu_codegen::mid {
TXU_CODEGEN_PLAN_DEBUG_PRINT
namespace operators {
// Nested namespaces repeat the expansion, since argument-dependent lookup searches only the
// innermost namespace that encloses a type.
TXU_CODEGEN_PLAN_DEBUG_PRINT
}
namespace primitive {
TXU_CODEGEN_PLAN_DEBUG_PRINT
}
namespace catalogue {
TXU_CODEGEN_PLAN_DEBUG_PRINT
}
namespace candidates {
TXU_CODEGEN_PLAN_DEBUG_PRINT
}
namespace planner {
TXU_CODEGEN_PLAN_DEBUG_PRINT
}
}  // namespace txu_codegen::mid

#undef TXU_CODEGEN_PLAN_DEBUG_PRINT
