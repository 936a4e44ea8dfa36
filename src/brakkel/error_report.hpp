// The program's failure output: "Error: " with the error's chain of causes on standard error,
// ending the run with status 1.
#pragma once

#include <cstdio>

#include "zelvor/error.hpp"

namespace brakkel {

inline constexpr int failure_status = 1;

// Writes the report of `error` to `stream` and returns the failure status.
int report_error(const zelvor::Error& error, std::FILE* stream = stderr);

}  // namespace brakkel
