// The tile compiler's command line: quarnc --target txu21 [-O<level>] [-DNAME[=VALUE]]... SOURCE -o OUTPUT.
// Preprocesses SOURCE with the defines, assembles it and writes the program file OUTPUT.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace quarn_sdk {

inline constexpr const char* supported_target = "txu21";

// Runs one compilation; the error is the whole message for standard error.
std::expected<void, std::string> run_compiler(std::span<const std::string> arguments);

}  // namespace quarn_sdk
