// Tasklet computing the softmax of ATTENTION_QUERY_ROWS rows of attention scores over
// ATTENTION_KEY_BLOCK_COLUMNS unpadded key columns. Its entry is reached through its worker wrapper.
#if !defined(ATTENTION_HEAD_DIMENSION) || !defined(ATTENTION_KEY_BLOCK_COLUMNS) || !defined(ATTENTION_QUERY_ROWS) || !defined(ATTENTION_KEY_ROWS) || !defined(ATTENTION_VERTEX_NAME)
#error attention_softmax_f16.cpp needs the four ATTENTION_ shape defines and ATTENTION_VERTEX_NAME
#endif
#if ATTENTION_HEAD_DIMENSION <= 0 || ATTENTION_KEY_BLOCK_COLUMNS <= 0 || ATTENTION_QUERY_ROWS <= 0 || ATTENTION_KEY_ROWS != ATTENTION_KEY_BLOCK_COLUMNS
#error unsupported softmax shape
#endif

.routine __runTasklet_ ## ATTENTION_VERTEX_NAME, 10
