// Fuzz target: the text readers of brakkel on the same bytes: the command line (arguments split at
// zero bytes) with its cross-checks, the GEMM plan constraint parser, and the ".env" line parser.
// None of them throws; each ends in a value or its own error.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brakkel/command_line.hpp"
#include "brakkel/dot_env.hpp"
#include "brakkel/gemm_plan_constraint_parser.hpp"
#include "brakkel/option_checks.hpp"
#include "fuzz_check.hpp"

namespace {

bool is_name(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char const c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_silence_logging();
  static const bool environment_cleared = [] {
    ::unsetenv("QUARN_SDK_ENABLED");
    return true;
  }();
  (void)environment_cleared;
  std::string_view const text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> arguments = {"brakkel"};
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t const end = std::min(text.find('\0', start), text.size());
    arguments.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // One option table for every input: building it costs far more than a parse.
  static brakkel::CommandLineParser parser;
  auto const parsed = parser.parse(arguments);
  if (parsed) {
    (void)brakkel::check_arguments(*parsed);
  } else {
    FUZZ_CHECK(parsed.error().status == 0 || parsed.error().status == brakkel::usage_error_status);
    FUZZ_CHECK(!parsed.error().text.empty() && parsed.error().text.back() == '\n');
  }

  auto const constraint = brakkel::parse_gemm_plan_constraint(text);
  if (!constraint) FUZZ_CHECK(!constraint.error().message().empty());

  for (std::size_t start = 0; start <= text.size();) {
    std::size_t const end = std::min(text.find('\n', start), text.size());
    brakkel::DotEnvLine const line = brakkel::parse_dot_env_line(text.substr(start, end - start));
    if (const auto* assignment = std::get_if<brakkel::DotEnvAssignment>(&line)) {
      FUZZ_CHECK(is_name(assignment->name));
      FUZZ_CHECK(assignment->value.find('\0') == std::string::npos);
    }
    start = end + 1;
  }
  return 0;
}
