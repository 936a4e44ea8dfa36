// Running a vendor tool as a child process: prepared command, optional standard-output file, and
// the judgement of its exit status.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "txu_elf/elf_error.hpp"

namespace txu_elf {

struct ChildCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  int standard_output = -1;            // a file descriptor the child writes to; -1 inherits
};

// Starts the child and waits for it. The child inherits the environment, the working directory and
// the other standard streams, and starts with no blocked signals and SIGPIPE at its default action
// whatever the calling thread has blocked or ignored. Failing to start or wait is `Io`; an exit
// other than status 0 is `Tool` with "{tool_name} exited with {status}".
std::expected<void, ElfError> run(const ChildCommand& command, std::string_view tool_name);

// The text of a wait status: "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string exit_status_text(int status);

}  // namespace txu_elf
