// Rearranges a 64-row row-major binary16 panel into 64 by 16 block-major order: output r2,
// input r3, then the rows, target and columns scalars.
#if !defined(REARRANGE_CALL_SYMBOL) || !defined(REARRANGE_PHYSICAL_COLUMNS)
#error rearrange_block_major_f16.S needs REARRANGE_CALL_SYMBOL and REARRANGE_PHYSICAL_COLUMNS
#endif
#if REARRANGE_PHYSICAL_COLUMNS <= 0 || REARRANGE_PHYSICAL_COLUMNS % 16 != 0
#error the block-major kernel needs physical columns in whole blocks of 16
#endif

.routine REARRANGE_CALL_SYMBOL, 10
