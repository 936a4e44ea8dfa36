// Running an exchange phase replay on the device, and the schedule-replay road that replays a
// phase of an exported exchange-schedule file without compiling anything.
#pragma once

#include <filesystem>

#include "brakkel/arguments.hpp"
#include "brakkel/exchange_stress/phase_replay.hpp"
#include "brakkel/run_settings.hpp"
#include "zelvor/error.hpp"

namespace zelvor {
class WorkerPool;
}

namespace brakkel {

// Writes the replay package, loads it, streams "run" with the readback service as its poll step,
// waits for completion and prints "package={} exchangeReplayPhase={} hardwareTest=PASS". The
// session, the device and the lock are released before that line.
zelvor::Result<void> execute_exchange_replay(const Arguments& arguments,
                                             const exchange_stress::PhaseReplayPackage& replay,
                                             const std::filesystem::path& bootloader);

// --replay-exchange-schedule: reads the snapshot, checks its schema, builds the replay of
// --exchange-replay-phase (trimmed by the first-transfer and limit options), scheduled on `pool`,
// and runs it.
zelvor::Result<void> replay_exchange_schedule(const Arguments& arguments, const RunSettings& settings,
                                              zelvor::WorkerPool& pool);

}  // namespace brakkel
