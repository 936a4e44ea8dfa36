// Tasklet computing attention with an online softmax over binary16 query, key and value matrices
// into binary32 output, scaled by ATTENTION_SCALE. Its entry is reached through its worker wrapper.
#if !defined(ATTENTION_MATRICES) || !defined(ATTENTION_QUERY_ROWS) || !defined(ATTENTION_KEY_ROWS) || !defined(ATTENTION_QUERY_DIMENSION) || !defined(ATTENTION_VALUE_DIMENSION)
#error flash_attention_online_f16.cpp needs the five ATTENTION_ shape defines
#endif
#if !defined(ATTENTION_SCALE) || !defined(ATTENTION_VERTEX_NAME)
#error flash_attention_online_f16.cpp needs ATTENTION_SCALE and ATTENTION_VERTEX_NAME
#endif
#if ATTENTION_MATRICES <= 0 || ATTENTION_QUERY_ROWS <= 0 || ATTENTION_KEY_ROWS <= 0 || ATTENTION_QUERY_DIMENSION <= 0 || ATTENTION_VALUE_DIMENSION <= 0
#error attention shapes are positive
#endif

.routine __runTasklet_ ## ATTENTION_VERTEX_NAME, 10
