// Child processes started with posix_spawn and waited for.
#include "txu_elf/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/core.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, passed unchanged to posix_spawn so that the child inherits it.
extern char** environ;

namespace txu_elf {
namespace {

// Owns one posix_spawn file-actions object. ok_ records whether init succeeded, so the destructor
// only destroys an object that was initialised. Copying is deleted so the object is destroyed
// exactly once.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Follows the same ownership pattern as SpawnActions, for spawn attributes.
class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

}  // namespace

// Checks for a normal exit first, then termination by a signal. A status that is neither, such as
// a stopped child, is printed as its raw number. When sigabbrev_np returns null for an unknown
// signal, the SIG name is left out.
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int const signal = WTERMSIG(status);
    const char* abbreviation = sigabbrev_np(signal);
    std::string text = abbreviation != nullptr ? fmt::format("signal: {} (SIG{})", signal, abbreviation)
                                               : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", status);
}

std::expected<void, ElfError> run(const ChildCommand& command, std::string_view tool_name) {
  std::string const program = command.program.string();
  std::vector<char*> argv;
  // argv[0] is the program path. The pointers borrow from program and command.arguments, which
  // stay alive across the spawn. The const_cast only fits posix_spawn's char* const[] parameter.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // posix_spawn requires the argument vector to end with a null pointer.
  argv.push_back(nullptr);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok())
    return std::unexpected(ElfError::Io{std::error_code(ENOMEM, std::generic_category())});
  // With a negative descriptor, the child keeps the parent's standard output; otherwise the
  // descriptor is duplicated onto the child's STDOUT_FILENO.
  if (command.standard_output >= 0) {
    int const rc = posix_spawn_file_actions_adddup2(actions.get(), command.standard_output, STDOUT_FILENO);
    if (rc != 0) return std::unexpected(ElfError::Io{std::error_code(rc, std::generic_category())});
  }
  // The calling thread may block every signal (the device runtime does); the tool must not inherit that.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Resets SIGPIPE to its default action in the child, so a SIGPIPE the parent ignores does not
  // carry over.
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigmask(attributes.get(), &empty); rc != 0)
    return std::unexpected(ElfError::Io{std::error_code(rc, std::generic_category())});
  if (int rc = posix_spawnattr_setsigdefault(attributes.get(), &defaults); rc != 0) {
    return std::unexpected(ElfError::Io{std::error_code(rc, std::generic_category())});
  }
  // Without these two flags, posix_spawn would not apply the mask and default set configured
  // above.
  if (int rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF); rc != 0) {
    return std::unexpected(ElfError::Io{std::error_code(rc, std::generic_category())});
  }

  pid_t pid = 0;
  int const rc = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(ElfError::Io{std::error_code(rc, std::generic_category())});

  int status = 0;
  // Retries waitpid when a signal interrupts it; any other failure returns Io.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ElfError::Io{std::error_code(errno, std::generic_category())});
  }
  // Succeeds only on a normal exit with status 0; a death by signal or a nonzero status becomes
  // Tool, using the wording from exit_status_text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::Tool{fmt::format("{} exited with {}", tool_name, exit_status_text(status))});
}

}  // namespace txu_elf
