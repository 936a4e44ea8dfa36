// Looking at exchange programs outside a workload: the inspection of the exchange rows a package
// carries (kinds of instructions, longest rows, an optional listing of one tile's rows) and the
// export of a compiled package's exchange schedule as JSON.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "txu_codegen/exchange/schedule_snapshot.hpp"
#include "txu_package/application.hpp"
#include "zelvor/error.hpp"

namespace brakkel {

// The summary line of every "exchange row" debug region, a line break, and the decoded rows of
// `tile` when one is requested.
zelvor::Result<std::string> inspect_exchange_rows(const txu_package::Application& application,
                                                  std::optional<std::uint32_t> tile);

// Writes the snapshot as JSON to `path`; returns the line
// "exchangeSchedule={path} tiles={} phases={} transfers={}".
zelvor::Result<std::string> export_exchange_schedule(const txu_codegen::exchange::ExchangeScheduleSnapshot& snapshot,
                                                     const std::filesystem::path& path);

}  // namespace brakkel
