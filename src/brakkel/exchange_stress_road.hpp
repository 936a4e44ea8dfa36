// The exchange-stress road: builds the stress package of the chosen pattern, writes and loads it,
// runs it once under a watchdog thread that reports the live exchange state when the run takes
// too long, validates the readbacks and prints the result line; failures carry the package's
// failure context.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "brakkel/arguments.hpp"
#include "brakkel/exchange_stress/stress_package.hpp"
#include "brakkel/run_settings.hpp"
#include "txu_driver/device.hpp"
#include "zelvor/error.hpp"

namespace brakkel {

// The whole road for the workload "exchange-stress".
zelvor::Result<void> run_exchange_stress(const Arguments& arguments, const RunSettings& settings);

// The run of a loaded stress package: `run_call` streams the host call "run" and collects its
// output; then the completion wait and the readback validation, with a watchdog thread that
// prints "exchange watchdog: {live state}" when they have not finished within `timeout_seconds`
// (saturating). A failure gets the failure context on top; a watchdog that ended by an escaping
// exception turns the result into "exchange watchdog panicked".
zelvor::Result<void> run_watched_stress(const txu_driver::Device& device, const exchange_stress::StressPackage& package,
                                        std::uint64_t timeout_seconds,
                                        const std::function<zelvor::Result<std::vector<std::uint8_t>>()>& run_call);

}  // namespace brakkel
