// The ".env" loader: file search, line syntax and application to the environment.
#include "brakkel/dot_env.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/core.h>

#include "zelvor/log.hpp"
#include "zelvor/read_file.hpp"
#include "zelvor/unique_fd.hpp"

namespace brakkel {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// What may follow a closing quote: nothing, blanks, or a comment after blanks or directly.
bool is_quote_tail(std::string_view rest) {
  rest = trim_start(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> parse_value(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.front() == '\'') {
    auto const close = text.find('\'', 1);
    if (close == std::string_view::npos || !is_quote_tail(text.substr(close + 1))) return std::nullopt;
    return std::string(text.substr(1, close - 1));
  }
  if (text.front() == '"') {
    std::string value;
    for (std::size_t i = 1; i < text.size(); ++i) {
      char const c = text[i];
      if (c == '"') {
        if (!is_quote_tail(text.substr(i + 1))) return std::nullopt;
        return value;
      }
      if (c == '\\' && i + 1 < text.size()) {
        char const next = text[i + 1];
        switch (next) {
          case 'n':
            value += '\n';
            ++i;
            continue;
          case 't':
            value += '\t';
            ++i;
            continue;
          case 'r':
            value += '\r';
            ++i;
            continue;
          case '\\':
            value += '\\';
            ++i;
            continue;
          case '"':
            value += '"';
            ++i;
            continue;
          default:
            break;
        }
      }
      value += c;
    }
    return std::nullopt;  // no closing quote
  }
  // Unquoted: a '#' after a blank starts a comment.
  std::size_t end = text.size();
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && is_blank(text[i - 1])) {
      end = i;
      break;
    }
  }
  return std::string(trim_end(text.substr(0, end)));
}

}  // namespace

DotEnvLine parse_dot_env_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_start(line);
  if (line.empty() || line.front() == '#') return DotEnvSkip{};
  if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim_start(line.substr(6));

  std::size_t name_end = 0;
  if (line.empty() || !is_name_start(line.front())) return DotEnvMalformed{};
  while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
  std::string_view const name = line.substr(0, name_end);
  std::string_view rest = trim_start(line.substr(name_end));
  if (rest.empty() || rest.front() != '=') return DotEnvMalformed{};
  rest = trim_start(rest.substr(1));
  if (rest.find('\0') != std::string_view::npos) return DotEnvMalformed{};

  std::optional<std::string> value = parse_value(rest);
  if (!value) return DotEnvMalformed{};
  return DotEnvAssignment{std::string(name), std::move(*value)};
}

std::optional<std::filesystem::path> find_dot_env(const std::filesystem::path& directory) {
  std::filesystem::path current = directory;
  for (;;) {
    std::filesystem::path candidate = current / ".env";
    std::error_code error;
    // The entry itself, not what a link points to: a link or another kind of file is found here so
    // that the loader can refuse it. A folder is no file (a virtual environment is often called
    // ".env") and the search goes on above it.
    std::filesystem::file_status const status = std::filesystem::symlink_status(candidate, error);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return candidate;
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::vector<DotEnvWarning> load_dot_env_file(const std::filesystem::path& file, uid_t user) {
  auto skipped = [&file](std::string reason) {
    return std::vector<DotEnvWarning>{DotEnvWarning{file, std::nullopt, std::move(reason)}};
  };
  // Not following a link: its target could be anyone's file. Not waiting for a writer: a FIFO
  // opens at once and is refused below.
  zelvor::UniqueFd const fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errno == ELOOP ? skipped("it is a symbolic link") : std::vector<DotEnvWarning>{};
  // The checks look at the opened file itself, so a file swapped in after them is never read.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return {};
  if (!S_ISREG(status.st_mode)) return skipped("it is not a regular file");
  if (status.st_uid != user && status.st_uid != 0) {
    return skipped(fmt::format("it belongs to user {}, not to user {} or root", status.st_uid, user));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return skipped("it is writable by group or others");
  auto const contents = zelvor::read_open_file(fd.get(), dot_env_max_bytes);
  if (!contents) {
    if (std::holds_alternative<zelvor::ReadFileError::TooLarge>(contents.error().variant)) {
      return skipped(fmt::format("it is larger than {} bytes", dot_env_max_bytes));
    }
    return {};
  }

  std::string_view remaining(reinterpret_cast<const char*>(contents->data()), contents->size());
  // A byte-order mark some editors write is not part of the first line.
  if (remaining.starts_with("\xEF\xBB\xBF")) remaining.remove_prefix(3);
  for (std::size_t number = 1; !remaining.empty(); ++number) {
    auto const newline = remaining.find('\n');
    std::string_view const line = remaining.substr(0, newline);
    remaining = newline == std::string_view::npos ? std::string_view() : remaining.substr(newline + 1);

    DotEnvLine const parsed = parse_dot_env_line(line);
    if (std::holds_alternative<DotEnvMalformed>(parsed)) return {DotEnvWarning{file, number, {}}};
    if (const auto* assignment = std::get_if<DotEnvAssignment>(&parsed)) {
      // A variable that is already set keeps its value.
      ::setenv(assignment->name.c_str(), assignment->value.c_str(), 0);
    }
  }
  return {};
}

std::vector<DotEnvWarning> load_dot_env() {
  std::error_code error;
  std::filesystem::path const directory = std::filesystem::current_path(error);
  if (error) return {};
  if (std::optional<std::filesystem::path> file = find_dot_env(directory)) return load_dot_env_file(*file, ::geteuid());
  return {};
}

void log_dot_env_warnings(std::span<const DotEnvWarning> warnings) {
  for (const DotEnvWarning& warning : warnings) {
    if (warning.line) {
      ZELVOR_EVENT(zelvor::log::Level::Warn, "brakkel", "malformed .env line", {"file", warning.file.string()},
                   {"line", *warning.line});
    } else {
      ZELVOR_EVENT(zelvor::log::Level::Warn, "brakkel", "skipping .env file", {"file", warning.file.string()},
                   {"reason", warning.reason});
    }
  }
}

}  // namespace brakkel
