// Exchange phase replay runs and the schedule-replay road.
#include "brakkel/exchange_replay.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brakkel/device_run.hpp"
#include "brakkel/option_groups.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_driver/error.hpp"
#include "txu_elf/toolchain.hpp"
#include "zelvor/log.hpp"
#include "zelvor/read_file.hpp"
#include "zelvor/try.hpp"
#include "zelvor/unique_fd.hpp"

namespace brakkel {
namespace {

constexpr std::string_view log_target = "brakkel";
// An exported schedule is never larger than the package it was exported with may be: 1 GiB.
constexpr std::uint64_t max_schedule_bytes = std::uint64_t{1} << 30;

// The exported schedule file: "open {}" over the system error when it cannot be opened, "read {}"
// over the read error when reading fails or the file exceeds its bound.
zelvor::Result<std::vector<std::uint8_t>> read_schedule_file(const std::filesystem::path& path) {
  zelvor::UniqueFd const file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::unexpected(
        zelvor::Error(txu_driver::os_error_text(errno)).context(fmt::format("open {}", path.string())));
  }
  return zelvor::with_context(zelvor::read_open_file(file.get(), max_schedule_bytes),
                              fmt::format("read {}", path.string()));
}

// The device part of a replay: lock, load, session, the "run" call with the readback service.
// Everything it opens is released when it returns.
// `samples` and `tiles` are --exchange-replay-samples and --exchange-replay-tiles.
zelvor::Result<void> run_replay_on_device(const DeviceOptions& options, std::uint64_t samples,
                                          std::span<const std::uint16_t> tiles,
                                          const exchange_stress::PhaseReplayPackage& replay,
                                          std::span<const std::uint8_t> configuration,
                                          std::span<const std::uint8_t> bootloader) {
  // The device lock, when one is asked for, is held until the replay has run.
  ZELVOR_TRY_ASSIGN(auto lock, lock_device(options.device_lock));
  ZELVOR_TRY_ASSIGN(auto runtime, open_and_load_once(options.device, configuration, replay.application, bootloader,
                                                     replay.application.host_exchange.startup_mark));
  ZELVOR_TRY_ASSIGN(auto session, zelvor::lift(runtime.host_session(replay.application)));
  ZELVOR_TRY(zelvor::lift(session.start()));

  bool done = false;
  txu_driver::PollCallback const poll = [&](const txu_driver::Device& device) -> txu_driver::DriverResult<> {
    auto serviced = replay.service_readback(device, samples, tiles, done);
    if (!serviced) return std::unexpected(txu_driver::DriverError::Invalid{serviced.error().message()});
    return {};
  };
  std::vector<std::uint8_t> const input(4, 0);
  auto call = session.invoke_streaming_deferred_with_poll("run", input, poll);
  if (!call) {
    ZELVOR_EVENT(zelvor::log::Level::Error, log_target, "exchange replay failed", {"error", call.error().message()},
                 {"device", device_failure_diagnostics(runtime.device(), replay.application)});
    return std::unexpected(zelvor::Error::from(call.error()));
  }
  if (!done) return std::unexpected(zelvor::Error("exchange replay completed without reaching its readback trap"));
  ZELVOR_TRY(zelvor::lift(session.collect(*call)));
  return diagnose_completion(runtime.device(), replay.application, options.timeout_seconds);
}

}  // namespace

zelvor::Result<void> execute_exchange_replay(const Arguments& arguments,
                                             const exchange_stress::PhaseReplayPackage& replay,
                                             const std::filesystem::path& bootloader) {
  ZELVOR_TRY(write_package(replay.application, arguments.package));
  ZELVOR_TRY_ASSIGN(auto configuration, read_configuration(arguments.configuration));
  ZELVOR_TRY_ASSIGN(auto bootloader_bytes, read_bootloader(bootloader));
  ZELVOR_TRY(run_replay_on_device(device_options(arguments), arguments.exchange_replay_samples,
                                  arguments.exchange_replay_tiles, replay, configuration, bootloader_bytes));
  std::fputs(
      fmt::format("package={} exchangeReplayPhase={} hardwareTest=PASS\n", arguments.package.string(), replay.phase)
          .c_str(),
      stdout);
  std::fflush(stdout);
  return {};
}

zelvor::Result<void> replay_exchange_schedule(const Arguments& arguments, const RunSettings& settings,
                                              zelvor::WorkerPool& pool) {
  std::filesystem::path const& path = *arguments.replay_exchange_schedule;
  ZELVOR_TRY_ASSIGN(auto bytes, read_schedule_file(path));
  std::string_view const text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto snapshot = txu_codegen::exchange::read_snapshot_json(text);
  if (!snapshot) {
    // The reader refuses another schema itself; that refusal is the road's own error.
    if (snapshot.error().starts_with("exchange schedule schema "))
      return std::unexpected(zelvor::Error(snapshot.error()));
    return std::unexpected(zelvor::Error(snapshot.error()).context(fmt::format("read {}", path.string())));
  }
  if (snapshot->schema_version != txu_codegen::exchange::exchange_schedule_schema) {
    return std::unexpected(
        zelvor::Error(fmt::format("exchange schedule schema {} does not match supported schema {}",
                                  snapshot->schema_version, txu_codegen::exchange::exchange_schedule_schema)));
  }
  ZELVOR_TRY_ASSIGN(
      auto replay,
      exchange_stress::build_schedule_phase_replay(
          *snapshot, static_cast<std::size_t>(*arguments.exchange_replay_phase),
          static_cast<std::size_t>(arguments.exchange_replay_first_transfer),
          arguments.exchange_replay_transfer_limit
              ? std::optional<std::size_t>(static_cast<std::size_t>(*arguments.exchange_replay_transfer_limit))
              : std::nullopt,
          txu_elf::Toolchain::from_sdk(arguments.sdk), settings.runtime_source, pool));
  return execute_exchange_replay(arguments, replay, settings.bootloader);
}

}  // namespace brakkel
