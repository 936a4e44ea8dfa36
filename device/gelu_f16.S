// The tanh approximation of GeLU on binary16 elements: output r2, input r3, element count r4.
.routine zelvor_gelu_tanh_approx_f16, 10
