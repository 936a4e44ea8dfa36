// The exchange-stress road and its watchdog.
#include "brakkel/exchange_stress_road.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brakkel/device_run.hpp"
#include "brakkel/exchange_stress/build.hpp"
#include "brakkel/exchange_stress/build_wide.hpp"
#include "brakkel/option_groups.hpp"
#include "txu_driver/error.hpp"
#include "txu_driver/host_session.hpp"
#include "txu_elf/toolchain.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

// A channel that carries messages without data from the main thread to the watchdog: the
// watchdog learns whether a message came or the sending end is gone.
class Signal {
 public:
  // Sets the flag under the lock but notifies after releasing it; the flag persists, so a send
  // made before the watchdog starts waiting is still seen.
  void send() {
    {
      std::lock_guard lock(mutex_);
      sent_ = true;
    }
    changed_.notify_all();
  }
  // Marks the sending end gone, so a waiting receive wakes at once instead of sitting out its
  // timeout.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // True when a message arrived within `timeout_seconds`; false when the time passed or the
  // sender closed without a message.
  bool receive(std::uint64_t timeout_seconds) {
    std::unique_lock lock(mutex_);
    // The predicate makes the wait ignore spurious wakeups and return at once when a send or close
    // came first.
    auto const ready = [this] { return sent_ || closed_; };
    // Beyond about a century the deadline would overflow the clock: wait without one.
    constexpr std::uint64_t longest_wait = 100ull * 365 * 24 * 3600;
    // The cutoff is 100 × 365 × 24 × 3600 = 3,153,600,000 seconds; a timeout of UINT64_MAX takes
    // the untimed branch.
    if (timeout_seconds >= longest_wait) {
      changed_.wait(lock, ready);
    } else {
      changed_.wait_for(lock, std::chrono::seconds(timeout_seconds), ready);
    }
    // Reports only whether a message came, so a close without one and an expired wait both give
    // false.
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool sent_ = false;
  bool closed_ = false;
};

// Closes the sending end when it goes out of scope, whatever way the main thread leaves.
struct SenderGuard {
  Signal& signal;
  // Declared after the watcher in run_watched_stress, the guard is destroyed first. The close
  // therefore reaches the watchdog before the jthread joins, and an exception out of the run ends
  // the wait at once instead of after the full timeout.
  ~SenderGuard() { signal.close(); }
};

void watchdog(Signal& signal, std::uint64_t timeout_seconds, const exchange_stress::StressPackage& package,
              const txu_driver::Device& device) {
  // Any send, even after a failed run, keeps the watchdog silent; the live state is printed only
  // on timeout or when the sender closed without sending.
  if (signal.receive(timeout_seconds)) return;
  std::string const line = fmt::format("exchange watchdog: {}\n", package.live_exchange_state(device));
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Builds the package of the chosen pattern; the builder's result lines are appended to `lines`.
zelvor::Result<exchange_stress::StressPackage> build_package(const Arguments& arguments, const RunSettings& settings,
                                                             std::vector<std::string>& lines) {
  txu_elf::Toolchain const toolchain = txu_elf::Toolchain::from_sdk(arguments.sdk);
  // Only the Wide pattern goes to build_wide; every other pattern uses the seeded builder, with
  // overlap on just for Overlap.
  if (arguments.exchange_pattern == ExchangeStressPattern::Wide) {
    // Validation stays on unless skipped, and the active tile count comes from the run settings,
    // not from the arguments.
    exchange_stress::WideArguments const wide{.first_case = arguments.exchange_wide_first_case,
                                              .cases = arguments.exchange_cases,
                                              .payload_words = arguments.exchange_max_words,
                                              .active_tiles = settings.tile_count,
                                              .pairs = arguments.exchange_wide_pairs,
                                              .source = arguments.exchange_wide_source,
                                              .first_destination = arguments.exchange_wide_first_destination,
                                              .receiver_mask = arguments.exchange_wide_receiver_mask,
                                              .validate = !arguments.exchange_skip_validation,
                                              .explicit_configuration = arguments.exchange_wide_explicit_config,
                                              .all_active = arguments.exchange_wide_all_active};
    return exchange_stress::build_wide(wide, toolchain, settings.runtime_source, lines);
  }
  exchange_stress::BuildArguments const seeded{.seed = arguments.exchange_seed,
                                               .cases = arguments.exchange_cases,
                                               .max_words = arguments.exchange_max_words,
                                               .max_transfers = arguments.exchange_max_transfers,
                                               .compute_delay = arguments.exchange_compute_delay,
                                               .active_tiles = settings.tile_count,
                                               .overlap = arguments.exchange_pattern == ExchangeStressPattern::Overlap};
  return exchange_stress::build(seeded, toolchain, settings.runtime_source, lines);
}

// Prints result lines to standard error, in order.
void print_lines(std::span<const std::string> lines) {
  for (const std::string& line : lines) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
}

// Loads the package, starts a host session and runs it watched; the runtime and the session are
// released before returning.
zelvor::Result<void> run_on_device(const DeviceOptions& options, std::span<const std::uint8_t> configuration,
                                   std::span<const std::uint8_t> bootloader,
                                   const exchange_stress::StressPackage& package) {
  const txu_package::Application& application = package.application;
  // The package's startup mark is handed to the loader; any failure in these steps returns early
  // with that error.
  ZELVOR_TRY_ASSIGN(auto runtime, open_and_load_once(options.device, configuration, application, bootloader,
                                                     application.host_exchange.startup_mark));
  ZELVOR_TRY_ASSIGN(auto session, zelvor::lift(runtime.host_session(application)));
  ZELVOR_TRY(zelvor::lift(session.start()));
  auto run_call = [&session]() -> zelvor::Result<std::vector<std::uint8_t>> {
    // The run call gets four zero bytes as input; it is invoked deferred and its streamed output
    // is collected into one byte vector.
    std::vector<std::uint8_t> const input(4, 0);
    ZELVOR_TRY_ASSIGN(auto call, zelvor::lift(session.invoke_streaming_deferred("run", input)));
    return zelvor::lift(session.collect(call));
  };
  // The lambda holds the session by reference, so it is valid only inside run_watched_stress,
  // while this frame still owns the session.
  return run_watched_stress(runtime.device(), package, options.timeout_seconds, run_call);
}

}  // namespace

zelvor::Result<void> run_watched_stress(const txu_driver::Device& device, const exchange_stress::StressPackage& package,
                                        std::uint64_t timeout_seconds,
                                        const std::function<zelvor::Result<std::vector<std::uint8_t>>()>& run_call) {
  Signal signal;
  // Written only by the watcher thread and read only after the join, which orders the write before
  // the read.
  bool panicked = false;
  zelvor::Result<void> result;
  {
    std::jthread const watcher([&signal, &panicked, &package, &device, timeout_seconds] {
      try {
        watchdog(signal, timeout_seconds, package, device);
      } catch (...) {
        panicked = true;
      }
    });
    SenderGuard const sender{signal};
    // The completion check runs after the output is collected and before validation, so readbacks
    // are compared only once diagnose_completion succeeded.
    result = [&]() -> zelvor::Result<void> {
      ZELVOR_TRY_ASSIGN(auto output, run_call());
      ZELVOR_TRY(diagnose_completion(device, package.application, timeout_seconds));
      return package.validate_readbacks(output);
    }();
    // Sent before the guard closes the channel, so the watchdog's receive returns true and nothing
    // is printed.
    signal.send();
  }  // joins the watchdog
  // A watchdog exception outranks the run's own result.
  if (panicked) return std::unexpected(zelvor::Error("exchange watchdog panicked"));
  // The run's error becomes the cause beneath the failure context, which is read from the device
  // after the watchdog has finished.
  if (!result) return std::unexpected(result.error().context(package.failure_context(device)));
  return {};
}

zelvor::Result<void> run_exchange_stress(const Arguments& arguments, const RunSettings& settings) {
  if (arguments.reuse_package) {
    return std::unexpected(zelvor::Error(
        "--reuse-package is not supported by exchange-stress because its manifest is generated with the package"));
  }
  std::vector<std::string> lines;
  auto package = build_package(arguments, settings, lines);
  // The lines of a build that failed part way are printed too, before its error.
  print_lines(lines);
  ZELVOR_TRY(package);
  if (arguments.exchange_diagnostics) {
    // An unset case index dumps case 0; an out-of-range case fails the whole road before anything
    // is written.
    ZELVOR_TRY_ASSIGN(auto text, package->static_diagnostic(arguments.exchange_diagnostic_case.value_or(0)));
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  DeviceOptions const device = device_options(arguments);
  // The package is written only after the diagnostic dump, so a dump failure leaves nothing on
  // disk.
  ZELVOR_TRY(write_package(package->application, arguments.package));
  ZELVOR_TRY_ASSIGN(auto configuration, read_configuration(device.configuration));
  ZELVOR_TRY_ASSIGN(auto bootloader, read_bootloader(settings.bootloader));
  ZELVOR_TRY_ASSIGN(auto lock, lock_device(device.device_lock));
  auto ran = run_on_device(device, configuration, bootloader, *package);
  // The device lock is closed whether or not the run succeeded, with its close result ignored,
  // before the run's error is passed on.
  if (lock) (void)lock->close();
  ZELVOR_TRY(ran);
  // The pass line goes to standard output, unlike the build and diagnostic lines on standard
  // error, with the seed in hex.
  std::string const line = fmt::format("package={} seed={:#x} exchangeCases={} hardwareTest=PASS",
                                       arguments.package.string(), arguments.exchange_seed, arguments.exchange_cases);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace brakkel
