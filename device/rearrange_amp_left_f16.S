// Rearranges a row-major binary16 panel into the matrix unit's left order: output r2, input r3,
// then the rows, target and columns scalars.
#if !defined(REARRANGE_CALL_SYMBOL) || !defined(REARRANGE_LOGICAL_ROWS) || !defined(REARRANGE_PHYSICAL_ROWS) || !defined(REARRANGE_LOGICAL_COLUMNS) || !defined(REARRANGE_PHYSICAL_COLUMNS)
#error rearrange_amp_left_f16.S needs REARRANGE_CALL_SYMBOL and the four REARRANGE_ extents
#endif
#if REARRANGE_LOGICAL_COLUMNS % 2 != 0 || REARRANGE_PHYSICAL_COLUMNS % 16 != 0
#error the left-order kernel needs even logical columns and physical columns in whole groups of 16
#endif
#if REARRANGE_LOGICAL_ROWS > REARRANGE_PHYSICAL_ROWS || REARRANGE_LOGICAL_COLUMNS > REARRANGE_PHYSICAL_COLUMNS
#error logical extents exceed the physical ones
#endif

.routine REARRANGE_CALL_SYMBOL, 10
