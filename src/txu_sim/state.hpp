// The simulated device's model as plain records: the register file, the kernel driver's view of
// the device (attachment, IDs, monitoring, host buffers), the mark registers, the fault switches
// that tests turn on, and the log of every access.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "txu_sim/debug_block.hpp"
#include "txu_sim/execution.hpp"
#include "txu_sim/sram.hpp"
#include "zelvor/worker_pool.hpp"

namespace txu_sim {

// Size in bytes of the register window that the device node maps.
inline constexpr std::uint32_t window_bytes = 0x80000;

// The two host synchronization mark registers.
inline constexpr std::uint32_t loader_mark_register = 0x302C;
inline constexpr std::uint32_t exchange_mark_register = 0x3030;

struct DeviceConfig {
  std::uint32_t tiles = 1472;
  // Threads that the work of one access spreads over: 0 for the process-wide pool, 1 for the
  // calling thread alone. Results never depend on it.
  std::uint32_t threads = 0;
};

// A host memory region registered with the kernel driver under an id.
struct HostBuffer {
  std::uint32_t id = 0;
  std::uint32_t length = 0;
  std::uint64_t address = 0;
};

// What the kernel driver knows about the device and the process that opened it.
struct KernelState {
  bool open = false;
  bool mapped = false;
  bool attached = false;
  bool id_set = false;
  bool monitoring = false;
  bool accumulating_errors = false;
  std::uint32_t icu_resets = 0;
  std::uint32_t reset_notifications = 0;
  std::optional<std::uint64_t> secondary_id;
  std::map<std::uint32_t, HostBuffer> host_buffers;
};

// How the device answers a mark that the host writes into one of the mark registers: it clears
// the register (acknowledges) once the host has read the mark `reads_before_acknowledge` times,
// or never when `acknowledges` is false.
struct MarkRegister {
  std::uint32_t offset = 0;
  bool acknowledges = true;
  std::uint32_t reads_before_acknowledge = 0;
  std::uint32_t pending_reads = 0;
};

// The hardware autoloader: words stored into its data port, the bootloader it staged from them,
// and how many tiles it copied the bootloader into.
struct AutoloaderState {
  std::vector<std::uint32_t> data;
  std::vector<std::uint8_t> bootloader;
  std::uint32_t command = 0;
  std::uint32_t tiles = 0;
  std::uint32_t commands = 0;
  // Reads of the control register left that still see the busy bit of the last command.
  std::uint32_t busy_reads = 0;
};

// Where the bootloaders are: taking batches of frames from host buffer 0, started by the execute
// sentinel, or past the application's initial synchronization (the final mark).
enum class LoadPhase : std::uint8_t { Idle, Batches, Started, Synchronized };

struct LoaderState {
  LoadPhase phase = LoadPhase::Idle;
  std::uint32_t batches = 0;
  std::optional<std::uint32_t> final_mark;
  // Why the bootloaders refused a batch; the mark then stays set.
  std::string error;
  // Tiles that received frames, in the order of their first frame.
  std::vector<std::uint32_t> loaded_tiles;
  std::vector<bool> loaded;  // by tile number
};

// Faults that tests switch on. Errors are errno values.
struct Faults {
  std::optional<int> open_error;
  std::optional<int> map_error;
  // Requests that fail with the given error.
  std::map<std::uint32_t, int> failing_requests;
  // Replaces the first word of every ICU mailbox response.
  std::optional<std::uint32_t> icu_response_word;
  // Registers that ignore stores and always read the given value.
  std::map<std::uint32_t, std::uint32_t> stuck_registers;
  // Attach-host-buffer requests for these buffer ids fail with the given error.
  std::map<std::uint32_t, int> failing_buffer_ids;
  // Reads of the autoloader control register that see the busy bit after each command.
  std::uint32_t autoloader_busy_reads = 0;
  // The autoloader never finishes a command.
  bool autoloader_stuck = false;
  // (tile, context) pairs that ignore stop requests.
  std::set<std::pair<std::uint32_t, std::uint32_t>> contexts_never_stopping;
  // Tiles whose debug instructions stay busy.
  std::set<std::uint32_t> busy_instruction_tiles;
  // Tiles whose debug instructions end with this whole status word.
  std::map<std::uint32_t, std::uint32_t> instruction_status_words;
};

// One access to the device, in the order the host made them.
struct Access {
  enum class Kind : std::uint8_t { Open, Map, Read, Write, Request, Unmap, Close };
  Kind kind = Kind::Read;
  std::uint32_t address = 0;  // register offset, or request code
  std::uint64_t value = 0;    // register value, or request argument
  int error = 0;              // errno of a failed open, map or request; 0 on success

  friend bool operator==(const Access&, const Access&) = default;
};

std::string debug_string(const Access& access);

struct State {
  DeviceConfig config;
  std::vector<std::uint32_t> registers = std::vector<std::uint32_t>(window_bytes / 4);
  KernelState kernel;
  std::array<MarkRegister, 2> marks{{{.offset = loader_mark_register}, {.offset = exchange_mark_register}}};
  AutoloaderState autoloader;
  LoaderState loader;
  Sram sram;
  std::unordered_map<std::uint32_t, TileContexts> tiles;
  Execution execution;
  Faults faults;
  bool logging = true;
  std::vector<Access> log;

  // The pool of config.threads workers, made on first use; nullptr for one thread.
  std::shared_ptr<zelvor::WorkerPool> own_pool;

  MarkRegister* mark(std::uint32_t offset);
  zelvor::WorkerPool* pool();
  // The contexts of a tile, created inactive on first use.
  TileContexts& contexts(std::uint32_t tile) { return tiles[tile]; }
};

}  // namespace txu_sim
