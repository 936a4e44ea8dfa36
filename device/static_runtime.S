// The device runtime of every tile image, in the stand-in SDK's dialect. Each routine body is the
// trap word and name the simulated device recognises, then the return through the routine's link
// register; the device runs the routine itself. Registers follow the tile code emitter: arguments
// from r2 up.

// Entry: waits for the application's initial synchronization, sets the stack pointer r11 and
// jumps to this tile's program. Its data words are the six values the package build fixes per
// tile, in this order.
.routine zelvor_static_start, 10
.word zelvor_static_program
.word zelvor_static_completion
.word zelvor_static_host_staging
.word zelvor_static_worker_stack_base
.word zelvor_static_worker_sync_context
.word zelvor_static_prng_seed

// Reached by a jump at the program's end: writes 1 to the completion word and stops the
// supervisor at zelvor_static_completed.
.routine zelvor_static_complete, 10
.word zelvor_static_completed
.label zelvor_static_completed
.word 0

// Waits until every worker has finished.
.routine zelvor_static_worker_barrier, 7

// r2 row, r3 indices, r4 values, r5 count: row[indices[i]] = values[i].
.routine zelvor_static_patch_row, 9

// r2 word, r3 table, r4 remaining (count down to 1), r5 count: word = table[count - remaining].
.routine zelvor_static_patch_word, 9

// r2 address: stores the low 32 bits of the tile's cycle counter.
.routine zelvor_static_sample_cycle, 10

// Half-word copies, by an inline table of (input, output) pairs after the call (r4 entries).
.routine zelvor_static_copy_u16, 10

// r2 destination, r3 source, r4 words.
.routine zelvor_static_copy_u32, 10

// r2 phases, r3 first descriptor, r4 operation: takes part in host phases that move data.
.routine zelvor_static_host_run, 9

// r2 phases, r3 idle program: takes part in host phases without traffic.
.routine zelvor_static_repeat_call, 9

// r2 destination, r3 source, r4 48-byte chunks, r5 8-byte tail words.
.routine zelvor_copy_u64, 10

// r2 destination, r3 source, r4 8-byte words per row, r5 rows, r6 source stride, r7 destination
// stride.
.routine zelvor_copy_strided_u64, 10

// r2 destination, r3 48-byte chunks, r4 8-byte tail words.
.routine zelvor_fill_zero_u64, 10

// Exchange stress: r2 pointer, r3 count; adds count cycles.
.routine zelvor_static_worker_delay, 10

// Exchange stress: r2 received, r3 reference, r4 words; stops at the first difference.
.routine zelvor_static_assert_equal_u32, 10
