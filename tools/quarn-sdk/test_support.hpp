// Test helpers of the SDK tools: a scratch directory and running an SDK executable with its
// standard output and error captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quarn_sdk::testing {

class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string standard_output;
  std::string standard_error;
};

// Runs `program` with `arguments`, capturing its output through files in `scratch`.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::filesystem::path& scratch);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// The SDK tree in the build folder and the project's device sources.
std::filesystem::path sdk_root();
std::filesystem::path device_directory();

}  // namespace quarn_sdk::testing
