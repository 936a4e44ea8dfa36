// Sums stacked binary16 partial results: output r2, the two operands from r3, then the extra
// partial count and the element count.
.routine zelvor_reduce_sum_f16, 10
