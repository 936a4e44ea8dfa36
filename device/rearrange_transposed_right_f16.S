// Rearranges a full 64 by 16 row-major binary16 panel into the matrix unit's transposed right
// order: output r2, input r3.
#ifndef REARRANGE_CALL_SYMBOL
#error rearrange_transposed_right_f16.S needs REARRANGE_CALL_SYMBOL
#endif

.routine REARRANGE_CALL_SYMBOL, 10
