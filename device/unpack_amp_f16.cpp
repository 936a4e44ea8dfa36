// Tasklet unpacking a binary16 panel from a matrix-unit order (UNPACK_SOURCE_ORDER 0: output,
// 1: transposed left) into row-major order. Its entry is reached through its worker wrapper.
#if !defined(UNPACK_SOURCE_ORDER) || !defined(UNPACK_LOGICAL_ROWS) || !defined(UNPACK_PHYSICAL_ROWS) || !defined(UNPACK_LOGICAL_COLUMNS) || !defined(UNPACK_PHYSICAL_COLUMNS) || !defined(UNPACK_VERTEX_NAME)
#error unpack_amp_f16.cpp needs UNPACK_SOURCE_ORDER, the four UNPACK_ extents and UNPACK_VERTEX_NAME
#endif
#if UNPACK_SOURCE_ORDER != 0 && UNPACK_SOURCE_ORDER != 1
#error UNPACK_SOURCE_ORDER is 0 or 1
#endif
#if UNPACK_LOGICAL_ROWS > UNPACK_PHYSICAL_ROWS || UNPACK_LOGICAL_COLUMNS > UNPACK_PHYSICAL_COLUMNS
#error logical extents exceed the physical ones
#endif

.routine __runTasklet_ ## UNPACK_VERTEX_NAME, 10
