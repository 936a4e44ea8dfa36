// The program's logging setup: the filter from SPDLOG_LEVEL ("info" when unset or unparsable),
// JSON lines when TXU_LOG_FORMAT is exactly "json" and text lines otherwise, on standard output.
#pragma once

namespace txu_runtime {

// Installs the logging once per process; later calls change nothing.
void init_tracing();

}  // namespace txu_runtime
