// Test helpers of the SDK tools.
#include "test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn_sdk::testing {

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarn-sdk-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so the string's writable buffer is passed and then kept
  // as the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ignored);
}

ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& scratch) {
  std::filesystem::path const out = scratch / "process.stdout";
  std::filesystem::path const err = scratch / "process.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error go to truncated files, so each call overwrites the previous
  // call's capture in the same scratch directory.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into words, which must stay alive until posix_spawn has copied it; the list ends
  // with a null entry.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program path is used as given, without a PATH search, and the child inherits this
  // process's environment.
  int const spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + program.string());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  ProcessResult result;
  // A child ended by a signal reports -1 instead of an exit status.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.standard_output = read_text(out);
  result.standard_error = read_text(err);
  return result;
}

std::string read_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes unchanged, which the object extraction test relies on.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream flushes and closes at the end of the statement, before the tool reads the
  // file.
  std::ofstream(path, std::ios::binary) << text;
}

std::filesystem::path sdk_root() { return ZELVOR_SDK_ROOT; }
std::filesystem::path device_directory() { return ZELVOR_DEVICE_DIR; }

}  // namespace quarn_sdk::testing
