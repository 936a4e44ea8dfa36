// Runs the brakkel program as a child process on the simulated device with the stand-in SDK tree,
// for tests that check what a user sees: exit status, standard output and standard error.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brakkel::testing {

struct ProgramOutcome {
  int status = -1;  // the exit status, -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The captured configuration of the simulated device.
std::string simulated_configuration();

// Runs the program in `folder` with `--configuration CONFIGURATION --sdk <tree>` and then `words`;
// logging is kept to warnings. Standard output and error go to files in `folder` first.
ProgramOutcome run_program(const std::filesystem::path& folder, const std::vector<std::string>& words,
                           const std::string& configuration = simulated_configuration());

// The whole contents of a file, "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace brakkel::testing
