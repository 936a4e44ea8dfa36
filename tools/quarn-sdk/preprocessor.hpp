// The tile compiler's preprocessor: object-like macros from -D options and #define, conditional
// blocks (#if, #ifdef, #ifndef, #elif, #else, #endif) with integer expressions, #undef, #error and
// token pasting with ##. Sources are self-contained, so #include is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_sdk {

// One line that survives preprocessing, macros expanded.
struct SourceLine {
  std::uint32_t number = 0;  // 1-based line number in the source
  std::string text;
};

// A failure with the line it refers to (0 when it concerns the whole source).
struct SourceError {
  std::uint32_t line = 0;
  std::string message;
};

using Defines = std::map<std::string, std::string, std::less<>>;

// Parses one -D option body ("NAME" or "NAME=VALUE"); "NAME" defines the value "1".
std::expected<std::pair<std::string, std::string>, std::string> parse_define(std::string_view body);

std::expected<std::vector<SourceLine>, SourceError> preprocess(std::string_view source, Defines defines);

}  // namespace quarn_sdk
