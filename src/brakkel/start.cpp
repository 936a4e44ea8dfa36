// The start of a run.
#include "brakkel/start.hpp"

#include "brakkel/command_line.hpp"
#include "brakkel/dot_env.hpp"
#include "txu_runtime/tracing.hpp"

namespace brakkel {

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

Arguments start(std::span<const std::string> arguments, void (*setup_logging)()) {
  // The .env file is loaded first so that logging setup and parsing both see its variables (the
  // test's SDK path comes from it); its warnings are kept and logged only once logging is
  // installed.
  std::vector<DotEnvWarning> const warnings = load_dot_env();
  // A null setup skips installing logging.
  if (setup_logging != nullptr) setup_logging();
  log_dot_env_warnings(warnings);
  return parse_command_line_or_exit(arguments);
}

Arguments start(std::span<const std::string> arguments) { return start(arguments, txu_runtime::init_tracing); }

}  // namespace brakkel
