// The log of package builds for tests: the events of one build as comparable lines, and the check
// that two builds log the same events, with the placement search and exchange lowering in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "txu_codegen/package/build_package.hpp"
#include "txu_codegen/package/package_config.hpp"
#include "txu_codegen/package/testing/sdk.hpp"
#include "txu_codegen/package/testing/workloads.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::package::testing {

// INFO from every target and the package build's DEBUG events, which hold the placement search's
// scores. The kernel compiler's events are left out: they tell whether the kernel cache already
// held a kernel, which differs between the first build of a process and the next.
inline constexpr std::string_view build_log_filter = "info,txu_codegen::package=debug,txu_elf=off";

// An event as one line: level, spans, target, message and fields, without the elapsed time of a
// package-build phase.
inline std::string event_line(const zelvor::log::CapturedEvent& event) {
  std::string line(zelvor::log::level_name(event.level));
  for (const std::string& span : event.spans) line += " " + span + ":";
  line += " " + event.target + ": " + event.message;
  for (const auto& [name, value] : event.fields) {
    if (name != "elapsed_ms") line += " " + name + "=" + value;
  }
  return line;
}

// The events of `build_package` of `workload`, through `build_log_filter`.
inline std::vector<zelvor::log::CapturedEvent> build_events(const Workload& workload) {
  zelvor::log::Capture const capture(build_log_filter);
  PackageConfig const config{sdk_toolchain(), device_directory() / "static_runtime.S", device_directory(),
                             workload.config};
  auto const package = build_package(workload.graph, config);
  EXPECT_TRUE(package) << package.error().message();
  return capture.events();
}

// Builds `workload` twice and expects the same events from both, times aside; in each, the placement
// search's scores in offset order inside the phase "optimize_exchange_placement", the events of
// each exchange lowering in exchange phase order, and every event of both inside its phase's span
// although the offsets and the exchange phases are worked on side by side on pool workers.
inline void expect_build_log_in_order(const Workload& workload) {
  std::vector<zelvor::log::CapturedEvent> const events = build_events(workload);
  std::vector<std::string> first;
  for (const auto& event : events) first.push_back(event_line(event));
  std::vector<std::string> second;
  for (const auto& event : build_events(workload)) second.push_back(event_line(event));
  EXPECT_EQ(first, second);

  // Each event belongs to the phase whose end is reported next.
  std::vector<std::string> phase_of(events.size());
  std::string phase;
  for (std::size_t i = events.size(); i-- > 0;) {
    if (events[i].message == "package build phase finished") phase = events[i].field("phase");
    phase_of[i] = phase;
  }
  std::vector<std::string> const in_phase = {"txu_codegen.package.build", "txu_codegen.package.phase"};
  std::vector<std::uint64_t> offsets;
  std::set<std::string> lowered_phases;
  std::string lowering;  // the package-build phase of the exchange events seen last
  std::uint64_t last_exchange_phase = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const zelvor::log::CapturedEvent& event = events[i];
    if (event.message == "scored exchange placement") {
      offsets.push_back(std::stoull(event.field("offset")));
      EXPECT_EQ(phase_of[i], "optimize_exchange_placement") << event_line(event);
      EXPECT_EQ(event.spans, in_phase) << event_line(event);
    }
    if (!event.target.starts_with("txu_codegen::exchange")) continue;
    EXPECT_EQ(event.spans, in_phase) << event_line(event);
    std::uint64_t const exchange_phase = std::stoull(event.field("phase"));
    if (phase_of[i] == lowering) {
      EXPECT_GE(exchange_phase, last_exchange_phase) << event_line(event);
    }
    lowering = phase_of[i];
    last_exchange_phase = exchange_phase;
    if (lowering == "lower_exchanges") lowered_phases.insert(event.field("phase"));
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{4096, 8192, 12288, 16384, 20480, 24576, 28672}));
  // Several exchange phases were lowered side by side, so their order was at stake.
  EXPECT_GE(lowered_phases.size(), 2U);
}

}  // namespace txu_codegen::package::testing
