// The start of a run, before any work: the ".env" file is loaded into the environment, logging is
// set up (seeing the loaded variables), and the command line is parsed, which ends the process on
// help, version and usage errors.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "brakkel/arguments.hpp"

namespace brakkel {

std::vector<std::string> process_arguments(int argc, char** argv);

// `setup_logging` installs the program's logging; it runs after the ".env" file is loaded.
Arguments start(std::span<const std::string> arguments, void (*setup_logging)());
// The program's start: logging is installed by the runtime's setup.
Arguments start(std::span<const std::string> arguments);

}  // namespace brakkel
