// The program's failure output: "Error: " with the error's chain of causes on standard error,
// ending the run with status 1, optionally followed by a backtrace.
#pragma once

#include <cstdio>

#include "zelvor/error.hpp"

namespace brakkel {

inline constexpr int failure_status = 1;

// Set to anything but "" or "0", the report ends with a blank line and the stack backtrace of the
// reporting thread.
inline constexpr char backtrace_variable[] = "BRAKKEL_BACKTRACE";

// Writes the report of `error` to `stream` and returns the failure status.
int report_error(const zelvor::Error& error, std::FILE* stream = stderr);

}  // namespace brakkel
