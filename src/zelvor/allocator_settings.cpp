// The settings of the process allocator (jemalloc), linked into every program the project builds:
// jemalloc reads `malloc_conf` when it starts, and MALLOC_CONF in the environment still overrides it.
//
// Compiles grow their schedules by hundreds of megabytes of small records, and faulting fresh pages
// in 4 KiB at a time took a fifth of the serial scheduling pass; backing the heap with transparent
// huge pages (where the kernel offers them on request) makes one fault of every 512. Where the kernel
// offers none, or /sys hides its setting, the allocator reports thp as "not supported" and runs on
// 4 KiB pages. Freed pages go back to the kernel from the allocator's own background thread, not
// inside the allocations of the scheduling loop that runs on one thread.
extern "C" {
// The allocator finds its settings by this name.
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto,background_thread:true";
}
