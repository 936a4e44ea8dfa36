// Runs the brakkel program as a child process for end-to-end tests.
#include "brakkel/testing/program_run.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brakkel::testing {

namespace {

// Wraps a word in single quotes for the shell; an inner quote closes the quoting, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string shell_word(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string simulated_configuration() { return BRAKKEL_DEVICE_DIR "/sim.txucfg"; }

std::string read_file(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

ProgramOutcome run_program(const std::filesystem::path& folder, const std::vector<std::string>& words,
                           const std::string& configuration) {
  // The command first changes into folder, so the program runs with it as its working directory,
  // then passes the configuration and the SDK root ahead of the caller's words.
  std::string command = "cd " + shell_word(folder.string()) + " && SPDLOG_LEVEL=warn " + shell_word(BRAKKEL_PROGRAM) +
                        " --configuration " + shell_word(configuration) + " --sdk " + shell_word(BRAKKEL_SDK_ROOT);
  for (const std::string& word : words) command += " " + shell_word(word);
  command += " >" + shell_word((folder / "stdout").string()) + " 2>" + shell_word((folder / "stderr").string());
  // The raw status from std::system is decoded with the wait macros, and a shell that did not exit
  // normally yields -1; both output files are read back once the command has ended.
  int const raw = std::system(command.c_str());
  return ProgramOutcome{.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
                        .out = read_file(folder / "stdout"),
                        .err = read_file(folder / "stderr")};
}

}  // namespace brakkel::testing
