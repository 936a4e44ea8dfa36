// Shared helpers of the fuzz targets: promise checks that abort with what was expected, so the
// fuzzer records the input as a finding and the replay test fails, and silenced logging.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "zelvor/log.hpp"

#define FUZZ_CHECK(condition)                                                              \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (false)

// Switches logging off once per process: every input would otherwise write events.
inline void fuzz_silence_logging() {
  static const bool silenced = [] {
    zelvor::log::init(zelvor::log::Format::Text, zelvor::log::Filter::parse("off"));
    return true;
  }();
  (void)silenced;
}
