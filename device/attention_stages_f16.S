// The attention stages built from one source: the softmax of a padded key block
// (ATTENTION_SOFTMAX_SYMBOL: output r2, scores r3, then the rows and key columns, scaled by the
// single-precision bits ATTENTION_SCALE_BITS) or the merge of one key block's partial output
// (ATTENTION_MERGE_SYMBOL: output r2, inputs r3 and r4, then the initial, final and rows scalars).
#if defined(ATTENTION_SOFTMAX_SYMBOL) && defined(ATTENTION_MERGE_SYMBOL)
#error attention_stages_f16.S builds one stage per compilation
#elif defined(ATTENTION_SOFTMAX_SYMBOL)
#if !defined(ATTENTION_HEAD_DIMENSION) || !defined(ATTENTION_KEY_BLOCK_COLUMNS) || !defined(ATTENTION_SCALE_BITS)
#error the softmax stage needs ATTENTION_HEAD_DIMENSION, ATTENTION_KEY_BLOCK_COLUMNS and ATTENTION_SCALE_BITS
#endif
#if ATTENTION_HEAD_DIMENSION <= 0 || ATTENTION_KEY_BLOCK_COLUMNS <= 0 || ATTENTION_SCALE_BITS == 0
#error unsupported softmax stage
#endif
.routine ATTENTION_SOFTMAX_SYMBOL, 10
#elif defined(ATTENTION_MERGE_SYMBOL)
#if !defined(ATTENTION_VALUE_DIMENSION) || !defined(ATTENTION_PADDED_VALUE_DIMENSION) || !defined(ATTENTION_KEY_BLOCK_COLUMNS)
#error the merge stage needs ATTENTION_VALUE_DIMENSION, ATTENTION_PADDED_VALUE_DIMENSION and ATTENTION_KEY_BLOCK_COLUMNS
#endif
#if ATTENTION_VALUE_DIMENSION <= 0 || ATTENTION_PADDED_VALUE_DIMENSION < ATTENTION_VALUE_DIMENSION || ATTENTION_KEY_BLOCK_COLUMNS <= 0
#error unsupported merge stage
#endif
.routine ATTENTION_MERGE_SYMBOL, 10
#else
#error attention_stages_f16.S needs ATTENTION_SOFTMAX_SYMBOL or ATTENTION_MERGE_SYMBOL
#endif
