// The worker entry of one tasklet: WORKER_CALL_SYMBOL passes the argument registers
// WORKER_ARGUMENTS in a frame of WORKER_FRAME_BYTES bytes to WORKER_TASKLET_SYMBOL. Its data word
// holds the tasklet's address; the simulated device checks that it names the wrapper's vertex.
#if !defined(WORKER_CALL_SYMBOL) || !defined(WORKER_TASKLET_SYMBOL) || !defined(WORKER_ARGUMENTS) || !defined(WORKER_FRAME_BYTES)
#error worker_call.S needs WORKER_CALL_SYMBOL, WORKER_TASKLET_SYMBOL, WORKER_ARGUMENTS and WORKER_FRAME_BYTES
#endif

.frame WORKER_FRAME_BYTES, WORKER_ARGUMENTS
.routine WORKER_CALL_SYMBOL, 10
.word WORKER_TASKLET_SYMBOL
