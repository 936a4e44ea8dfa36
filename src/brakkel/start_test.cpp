/*
 * Tests start and the failure output of report_error. One test runs start in a temporary folder
 * whose .env sets a log filter and the SDK variable, then checks that the logging hook and the
 * parsed options both saw them. Another runs the command-line stage in death-test children and
 * checks exit codes and stderr: 2 with usage text, 0 for help, and 1 with a formatted error chain.
 * A third writes a three-level error to a temporary stream and checks that its causes are
 * numbered.
 */
#include "brakkel/start.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brakkel/error_report.hpp"
#include "brakkel/option_checks.hpp"

namespace brakkel {
namespace {

namespace fs = std::filesystem;

// Runs `body` with the working directory set to a fresh temporary directory holding `dot_env`.
template <class Body>
void in_directory_with_dot_env(const std::string& dot_env, Body body) {
  std::string pattern = (fs::temp_directory_path() / "brakkel-start-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then names the created directory.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path const directory = pattern;
  std::ofstream(directory / ".env") << dot_env;
  fs::path const previous = fs::current_path();
  // The test relies on start finding .env through the working directory, so body runs inside the
  // fresh folder; an EXPECT failing in body still lets the old directory be restored and the
  // folder removed.
  fs::current_path(directory);
  body();
  fs::current_path(previous);
  fs::remove_all(directory);
}

// A global, written by record_logging_setup, because start takes a plain function pointer that
// cannot capture.
std::string logging_saw;

void record_logging_setup() {
  const char* value = std::getenv("BRAKKEL_START_LOG_FILTER");
  logging_saw = value != nullptr ? value : "<unset>";
}

TEST(Start, LoadsTheDotEnvFileBeforeLoggingAndParsing) {
  ::unsetenv("QUARN_SDK_ENABLED");
  ::unsetenv("BRAKKEL_START_LOG_FILTER");
  // Both variables were cleared just above, so the expected values can only have come from this
  // .env text.
  in_directory_with_dot_env("BRAKKEL_START_LOG_FILTER=debug\nQUARN_SDK_ENABLED=/sdk/from/dotenv\n", [] {
    std::vector<std::string> const arguments{"brakkel", "--configuration", "c"};
    Arguments const parsed = start(arguments, record_logging_setup);
    EXPECT_EQ(parsed.sdk, "/sdk/from/dotenv");
    EXPECT_EQ(logging_saw, "debug");
  });
  ::unsetenv("QUARN_SDK_ENABLED");
  ::unsetenv("BRAKKEL_START_LOG_FILTER");
}

// The command-line stage and the failure output as the program runs them.
int run_stage(std::vector<std::string> arguments) {
  Arguments const parsed = start(arguments, nullptr);
  auto checked = check_arguments(parsed);
  if (!checked) return report_error(checked.error());
  return 0;
}

TEST(Start, ExitStatuses) {
  ::unsetenv("QUARN_SDK_ENABLED");
  EXPECT_EXIT(std::exit(run_stage({"brakkel"})), ::testing::ExitedWithCode(2), "--configuration");
  EXPECT_EXIT(std::exit(run_stage({"brakkel", "--help"})), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(run_stage({"brakkel", "--configuration", "c", "--sdk", "s", "--tiles", "65536"})),
              ::testing::ExitedWithCode(1),
              "^Error: tile count exceeds u16\n\nCaused by:\n    out of range integral type conversion attempted\n$");
  EXPECT_EXIT(std::exit(run_stage({"brakkel", "--configuration", "c", "--sdk", "s", "--diagnostic-run"})),
              ::testing::ExitedWithCode(1), "^Error: --diagnostic-run requires a computational workload\n$");
  // A passing check returns 0, so adding 40 tells a real return from run_stage apart from the
  // process exiting early on its own with 0.
  EXPECT_EXIT(std::exit(run_stage({"brakkel", "--configuration", "c", "--sdk", "s"}) + 40),
              ::testing::ExitedWithCode(40), "");
}

TEST(ErrorReport, NumbersTwoOrMoreCauses) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  zelvor::Error const error =
      zelvor::Error("device timeout: run").context("driver error: device timeout: run").context("run failed");
  EXPECT_EQ(report_error(error, stream), 1);
  std::rewind(stream);
  std::string text;
  for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) text += static_cast<char>(c);
  std::fclose(stream);
  EXPECT_EQ(text,
            "Error: run failed\n\nCaused by:\n    0: driver error: device timeout: run\n    1: device timeout: run\n");
}

}  // namespace
}  // namespace brakkel
