// GEMM blocks with binary16 operands on the matrix unit, for one chunk of one or two row counts:
// an initializing and an accumulating kernel per row count. The simulated device runs each
// kernel by its name; the defines only decide which kernels this object defines.
#if !defined(GEMM_SMALL_ROWS) || !defined(GEMM_LARGE_ROWS) || !defined(GEMM_OUTPUT_COLUMNS) || !defined(GEMM_INNER_BLOCK_DIMENSION)
#error gemm_f16_amp.S needs GEMM_SMALL_ROWS, GEMM_LARGE_ROWS, GEMM_OUTPUT_COLUMNS and GEMM_INNER_BLOCK_DIMENSION
#endif
#if !defined(GEMM_INIT_SMALL_SYMBOL) || !defined(GEMM_INIT_LARGE_SYMBOL) || !defined(GEMM_ACCUMULATE_SMALL_SYMBOL) || !defined(GEMM_ACCUMULATE_LARGE_SYMBOL)
#error gemm_f16_amp.S needs the four GEMM_*_SYMBOL names
#endif
#if GEMM_SMALL_ROWS <= 0 || GEMM_LARGE_ROWS < GEMM_SMALL_ROWS || GEMM_OUTPUT_COLUMNS <= 0 || GEMM_INNER_BLOCK_DIMENSION <= 0
#error GEMM row counts must be positive and ascending, and the blocking positive
#endif
#if defined(GEMM_SINGLE_ROWS) && GEMM_SMALL_ROWS != GEMM_LARGE_ROWS
#error a single-row-count chunk has equal small and large row counts
#endif
#if !defined(GEMM_SINGLE_ROWS) && GEMM_SMALL_ROWS == GEMM_LARGE_ROWS
#error a chunk of two row counts needs two different counts
#endif
#if defined(GEMM_INTERLEAVED_WEIGHTS) && GEMM_INTERLEAVED_WEIGHTS != 1
#error GEMM_INTERLEAVED_WEIGHTS is 1 or undefined
#endif

// Output r2, left operand r3, right operand r4.
.routine GEMM_INIT_SMALL_SYMBOL, 10
.routine GEMM_ACCUMULATE_SMALL_SYMBOL, 10
#ifndef GEMM_SINGLE_ROWS
.routine GEMM_INIT_LARGE_SYMBOL, 10
.routine GEMM_ACCUMULATE_LARGE_SYMBOL, 10
#endif
