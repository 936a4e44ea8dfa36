/*
 * Tests check_arguments through the real command-line parser, so each case is written as command
 * words. A table lists the cases in the order of the checks, and each expected string is either ""
 * or the exact rendered error chain. Cases that trip two checks show which one wins, and cases
 * giving default shape values pass. A second test builds Arguments directly to show that a plain
 * check failure has no cause.
 */
#include "brakkel/option_checks.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brakkel/command_line.hpp"

namespace brakkel {
namespace {

// Runs the parser and then the cross-checks; "" for success, else the rendered error chain.
std::string check(std::vector<std::string> words) {
  // Every case starts from --configuration and --sdk, so the words of a case only add to a command
  // line that would otherwise parse.
  std::vector<std::string> arguments{"brakkel", "--configuration", "c", "--sdk", "s"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  auto parsed = parse_command_line(arguments);
  // The "usage error: " prefix keeps a parse failure from matching an expected check message.
  if (!parsed) return "usage error: " + parsed.error().text;
  auto checked = check_arguments(*parsed);
  if (checked) return "";
  std::string chain;
  // The outermost message comes first, joined to its causes by " <- ". This gives, for example,
  // "tile count exceeds u16 <- out of range integral type conversion attempted".
  for (const std::string& message : checked.error().chain()) chain += (chain.empty() ? "" : " <- ") + message;
  return chain;
}

TEST(CheckArguments, TableInCheckOrder) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;
  };
  // The numbers in the case comments count the checks in the order check_arguments makes them,
  // starting at 1.
  std::vector<Case> const cases = {
      {{}, ""},
      // 1: ahead of the zero sample count of check 2.
      {{"--diagnostic-run", "--diagnostic-samples", "0"}, "--diagnostic-run requires a computational workload"},
      {{"--diagnostic-run", "--workload", "gemm-smoke", "--diagnostic-samples", "0"},
       "--diagnostic-samples must be nonzero"},
      {{"--diagnostic-samples", "0"}, ""},
      {{"--exchange-replay-phase", "3", "--exchange-replay-samples", "0"}, "--exchange-replay-samples must be nonzero"},
      {{"--exchange-replay-samples", "0"}, ""},
      {{"--diagnostic-run", "--workload", "gemm-benchmark", "--profile-output", "p"},
       "--diagnostic-run cannot be combined with --profile-output"},
      {{"--no-profile", "--workload", "attention-smoke"}, ""},
      {{"--profile-output", "p", "--workload", "siglip-attention-benchmark"}, ""},
      {{"--no-profile", "--workload", "gemm-smoke"}, "--profile-output and --no-profile require a benchmark workload"},
      {{"--profile-output", "p", "--workload", "exchange-stress"},
       "--profile-output and --no-profile require a benchmark workload"},
      // 5 comes before 6.
      {{"--no-profile", "--exchange-diagnostics", "--exchange-diagnostic-case", "1"},
       "--profile-output and --no-profile require a benchmark workload"},
      {{"--exchange-diagnostics", "--exchange-diagnostic-case", "1"},
       "--exchange-diagnostic-case requires --workload exchange-stress"},
      {{"--exchange-diagnostics", "--exchange-diagnostic-case", "1", "--workload", "exchange-stress"}, ""},
      // Shape options given with their default values pass.
      {{"--workload",        "gemm-smoke", "--mlp-dim",           "1152", "--mlp-batch",       "4",
        "--mlp-tokens",      "729",        "--mlp-blocks",        "1",    "--benchmark-rows",  "131072",
        "--benchmark-inner", "64",         "--benchmark-columns", "64",   "--attention-batch", "1",
        "--attention-heads", "16"},
       ""},
      {{"--workload", "gemm-smoke", "--mlp-dim", "1024"},
       "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-hidden-dim", "4304"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-blocks", "2"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-tokens", "1", "--workload", "siglip-mlp-benchmark"}, ""},
      {{"--reuse-package", "--workload", "gemm-smoke"},
       "numerical smoke tests require compilation to retain logical storage metadata; omit --reuse-package"},
      {{"--reuse-package", "--workload", "batched-gemm-smoke"},
       "numerical smoke tests require compilation to retain logical storage metadata; omit --reuse-package"},
      {{"--reuse-package", "--workload", "mlp-smoke"},
       "numerical smoke tests require compilation to retain logical storage metadata; omit --reuse-package"},
      {{"--reuse-package", "--workload", "gemm-benchmark"}, ""},
      {{"--benchmark-inner", "128"}, "--benchmark-* shape options require --workload gemm-benchmark"},
      {{"--benchmark-rows", "1", "--workload", "gemm-benchmark"}, ""},
      {{"--attention-heads", "8"}, "--attention-* shape options require --workload siglip-attention-benchmark"},
      {{"--attention-batch", "2"}, "--attention-* shape options require --workload siglip-attention-benchmark"},
      {{"--tiles", "65536"}, "tile count exceeds u16 <- out of range integral type conversion attempted"},
      {{"--tiles", "65535"}, ""},
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "65536", "--attention-heads", "65536"},
       "attention batch/head count overflow"},
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "65536", "--attention-heads", "65535"}, ""},
      {{"--workload", "siglip-attention-benchmark", "--attention-heads", "0"},
       "--attention-batch and --attention-heads must be nonzero"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741824"}, "MLP dimension overflow"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741823"}, ""},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "4294967295", "--mlp-hidden-dim", "8"}, ""},
  };
  // Every case runs even after a failure, and the joined words name the failing case in the
  // message.
  for (const Case& c : cases) {
    std::string words;
    for (const std::string& word : c.words) words += word + " ";
    EXPECT_EQ(check(c.words), c.expected) << words;
  }
}

// This reaches the first check directly, with every other field at its default.
TEST(CheckArguments, FailuresArePlainErrorsExceptTheTileCount) {
  Arguments arguments;
  arguments.diagnostic_run = true;
  arguments.workload = Workload::Diagnostic;
  auto checked = check_arguments(arguments);
  ASSERT_FALSE(checked);
  // A null cause means the error was made by fail(), with no chained message.
  EXPECT_EQ(checked.error().cause(), nullptr);
}

}  // namespace
}  // namespace brakkel
