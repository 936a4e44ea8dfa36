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

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Why a ".env" file, or the rest of one, was not loaded. The loader runs before logging is set up,
// so it hands these back and the caller logs them afterwards.
struct DotEnvWarning {
  std::filesystem::path file;
  // The malformed line (counted from 1) that ended the loading; nothing when the whole file was
  // skipped.
  std::optional<std::size_t> line;
  // Why the file was skipped ("it is a symbolic link", "it is not a regular file", "it belongs to
  // user 1001, not to user 1000 or root", "it is writable by group or others", "it is larger than
  // 1048576 bytes"); empty for a malformed line.
  std::string reason;

  bool operator==(const DotEnvWarning&) const = default;
};

// The most a ".env" file may hold; a larger one is skipped unread.
inline constexpr std::size_t dot_env_max_bytes = std::size_t{1} << 20;

// The first entry named ".env" in `directory` or its nearest ancestor that has one, of any kind
// but a folder, which is passed over: a link is not followed, so one to a folder is found too.
std::optional<std::filesystem::path> find_dot_env(const std::filesystem::path& directory);

// Sets every variable of the file that is not set yet, line by line; the first malformed line ends
// the loading with a warning, keeping the variables before it. The search climbs into folders that
// others may share, so anything that could choose which tools the program runs, or make it read
// without end, is skipped with a warning and sets nothing: a symbolic link (never followed), a
// FIFO, folder or anything else but a regular file, a file that does not belong to `user` or root
// or that group or others may write, and a file larger than `dot_env_max_bytes`. A missing or
// unreadable file is ignored without a warning.
std::vector<DotEnvWarning> load_dot_env_file(const std::filesystem::path& file, uid_t user);

// Loads the ".env" file found from the working directory, if any, for the effective user.
std::vector<DotEnvWarning> load_dot_env();

// One WARN event per warning: "skipping .env file" with the fields file and reason, or "malformed
// .env line" with the fields file and line.
void log_dot_env_warnings(std::span<const DotEnvWarning> warnings);

}  // namespace brakkel
