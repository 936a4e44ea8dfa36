// The program's entry: `.env`, logging, the command line, the cross-checks and derived settings,
// then one of the three roads (exchange stress, schedule replay, or the compile road: workload
// graph, package build, package file, device run with the workload's runner).
#pragma once

#include <span>
#include <string>

#include "brakkel/arguments.hpp"
#include "zelvor/error.hpp"

namespace brakkel {

// One run of checked-or-not arguments: the cross-checks, the settings and the chosen road.
zelvor::Result<void> run(const Arguments& arguments);

// The whole program: start (ending the process on help, version and usage errors), run, and the
// error report. Returns the process exit status.
int main(std::span<const std::string> arguments);

}  // namespace brakkel
