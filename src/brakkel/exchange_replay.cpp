// Exchange phase replay runs and the schedule-replay road.
#include "brakkel/exchange_replay.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brakkel/device_run.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_driver/error.hpp"
#include "txu_elf/toolchain.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

constexpr std::string_view log_target = "brakkel";
constexpr std::size_t read_buffer_bytes = 8192;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file, or the context `verb {}` with the path over the system error.
zelvor::Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path, std::string_view open_verb) {
  std::string const shown = path.string();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    return std::unexpected(
        zelvor::Error(txu_driver::os_error_text(errno)).context(fmt::format("{} {}", open_verb, shown)));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[read_buffer_bytes];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  if (std::ferror(file.get()) != 0) {
    return std::unexpected(zelvor::Error(txu_driver::os_error_text(errno)).context(fmt::format("read {}", shown)));
  }
  return bytes;
}

// The device part of a replay: lock, load, session, the "run" call with the readback service.
// Everything it opens is released when it returns.
zelvor::Result<void> run_replay_on_device(const Arguments& arguments, const exchange_stress::PhaseReplayPackage& replay,
                                          std::span<const std::uint8_t> configuration,
                                          std::span<const std::uint8_t> bootloader) {
  // The device lock, when one is asked for, is held until the replay has run.
  ZELVOR_TRY_ASSIGN(auto lock, lock_device(arguments.device_lock));
  ZELVOR_TRY_ASSIGN(auto runtime, open_and_load_once(arguments.device, configuration, replay.application, bootloader,
                                                     replay.application.host_exchange.startup_mark));
  ZELVOR_TRY_ASSIGN(auto session, zelvor::lift(runtime.host_session(replay.application)));
  ZELVOR_TRY(zelvor::lift(session.start()));

  bool done = false;
  txu_driver::PollCallback const poll = [&](const txu_driver::Device& device) -> txu_driver::DriverResult<> {
    auto serviced =
        replay.service_readback(device, arguments.exchange_replay_samples, arguments.exchange_replay_tiles, done);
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
  return diagnose_completion(runtime.device(), replay.application, arguments.timeout_seconds);
}

}  // namespace

zelvor::Result<void> execute_exchange_replay(const Arguments& arguments,
                                             const exchange_stress::PhaseReplayPackage& replay,
                                             const std::filesystem::path& bootloader) {
  ZELVOR_TRY(write_package(replay.application, arguments.package));
  ZELVOR_TRY_ASSIGN(auto configuration, read_configuration(arguments.configuration));
  ZELVOR_TRY_ASSIGN(auto bootloader_bytes, read_bootloader(bootloader));
  ZELVOR_TRY(run_replay_on_device(arguments, replay, configuration, bootloader_bytes));
  std::fputs(
      fmt::format("package={} exchangeReplayPhase={} hardwareTest=PASS\n", arguments.package.string(), replay.phase)
          .c_str(),
      stdout);
  std::fflush(stdout);
  return {};
}

zelvor::Result<void> replay_exchange_schedule(const Arguments& arguments, const RunSettings& settings) {
  std::filesystem::path const& path = *arguments.replay_exchange_schedule;
  ZELVOR_TRY_ASSIGN(auto bytes, read_file(path, "open"));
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
          txu_elf::Toolchain::from_sdk(arguments.sdk), settings.runtime_source));
  return execute_exchange_replay(arguments, replay, settings.bootloader);
}

}  // namespace brakkel
