// Removal of padding clears that load-time SRAM initialization makes unnecessary: the clears of
// GEMM left operands whose right operands hold only load-time data.
#pragma once

#include "txu_codegen/low/low_program.hpp"

namespace txu_codegen::low::initialization {

// Drops, from the tile work lists and repeat-run bodies, the padding-only zero fills of GEMM left
// operands that nothing else reads and whose right operands come from parameters only, where the
// fill lies inside the operand's padding spans. All-F16 programs only; logs the count at INFO.
void reuse_finite_padding(LowProgram& program);

}  // namespace txu_codegen::low::initialization
