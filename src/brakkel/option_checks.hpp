// The cross-checks of the parsed options that the command-line parser does not make: options that
// need a certain workload, nonzero counts and the ranges of derived sizes. Run in a fixed order;
// the first failing check is the run's error.
#pragma once

#include "brakkel/arguments.hpp"
#include "zelvor/error.hpp"

namespace brakkel {

zelvor::Result<void> check_arguments(const Arguments& arguments);

}  // namespace brakkel
