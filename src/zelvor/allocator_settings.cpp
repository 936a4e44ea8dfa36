// The settings of the process allocator (jemalloc), linked into every program the project builds:
// jemalloc reads `malloc_conf` when it starts, and MALLOC_CONF in the environment still overrides it.
//
// Compiles grow their schedules by hundreds of megabytes of small records, so first touches of fresh
// pages cost more than the allocations themselves; backing the heap with transparent huge pages
// (where the kernel offers them on request) makes one fault of every 512.
extern "C" {
// The allocator finds its settings by this name.
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto";
}
