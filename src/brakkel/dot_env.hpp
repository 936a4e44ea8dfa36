// Loading of a ".env" file into the process environment before the command line is read.
//
// Line syntax: blank lines and lines starting with '#' are skipped; otherwise an optional
// "export " prefix, a name of letters, digits and underscores (not starting with a digit), '='
// (blanks around the name and after '=' are allowed) and a value:
//   - unquoted: up to the end of the line or a '#' that follows a blank, trailing blanks removed;
//   - 'single quoted': taken literally;
//   - "double quoted": with the escapes \n, \t, \r, \\ and \" (other backslashes stay as written).
// A quoted value may be followed only by blanks or a comment. Values are never expanded, and a
// value cannot span lines. Carriage returns at line ends and a byte-order mark at the start of the
// file are ignored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brakkel {

struct DotEnvAssignment {
  std::string name;
  std::string value;

  bool operator==(const DotEnvAssignment&) const = default;
};

struct DotEnvSkip {
  bool operator==(const DotEnvSkip&) const = default;
};

struct DotEnvMalformed {
  bool operator==(const DotEnvMalformed&) const = default;
};

using DotEnvLine = std::variant<DotEnvAssignment, DotEnvSkip, DotEnvMalformed>;

DotEnvLine parse_dot_env_line(std::string_view line);

// The first regular file named ".env" in `directory` or its nearest ancestor that has one.
std::optional<std::filesystem::path> find_dot_env(const std::filesystem::path& directory);

// Sets every variable of the file that is not set yet, line by line; the first malformed line ends
// the loading, keeping the variables before it. An unreadable file is ignored. Never logs.
void load_dot_env_file(const std::filesystem::path& file);

// Loads the ".env" file found from the working directory, if any.
void load_dot_env();

}  // namespace brakkel
