// Tasklet rearranging a row-major binary16 panel into a matrix-unit or block-major order
// (REARRANGE_TARGET_ORDER 0: left, 1: transposed right, 2: block-major with REARRANGE_ROW_BLOCK by
// REARRANGE_COLUMN_BLOCK blocks). Logical extents of 0 stand for a partial 64-row panel whose real
// extents arrive as scalar arguments. Its entry is reached through its worker wrapper.
#if !defined(REARRANGE_TARGET_ORDER) || !defined(REARRANGE_LOGICAL_ROWS) || !defined(REARRANGE_PHYSICAL_ROWS) || !defined(REARRANGE_LOGICAL_COLUMNS) || !defined(REARRANGE_PHYSICAL_COLUMNS)
#error rearrange_f16.cpp needs REARRANGE_TARGET_ORDER and the four REARRANGE_ extents
#endif
#if !defined(REARRANGE_INNER_DIMENSION) || !defined(REARRANGE_ROW_BLOCK) || !defined(REARRANGE_COLUMN_BLOCK) || !defined(REARRANGE_VERTEX_NAME)
#error rearrange_f16.cpp needs REARRANGE_INNER_DIMENSION, REARRANGE_ROW_BLOCK, REARRANGE_COLUMN_BLOCK and REARRANGE_VERTEX_NAME
#endif
#if REARRANGE_TARGET_ORDER < 0 || REARRANGE_TARGET_ORDER > 2
#error REARRANGE_TARGET_ORDER is 0, 1 or 2
#endif
#if REARRANGE_INNER_DIMENSION != 16 || REARRANGE_ROW_BLOCK <= 0 || REARRANGE_COLUMN_BLOCK <= 0
#error unsupported rearrangement blocking
#endif
#if REARRANGE_LOGICAL_ROWS > REARRANGE_PHYSICAL_ROWS || REARRANGE_LOGICAL_COLUMNS > REARRANGE_PHYSICAL_COLUMNS
#error logical extents exceed the physical ones
#endif

.routine __runTasklet_ ## REARRANGE_VERTEX_NAME, 10
