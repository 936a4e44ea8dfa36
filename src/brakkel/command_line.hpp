// The command line of brakkel: 59 long options, read into `Arguments`. Relations between options
// are judged on the options given explicitly; `--sdk` falls back to QUARN_SDK_ENABLED, read from
// the environment when the command line is parsed (after the ".env" file has been loaded).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>

#include "brakkel/arguments.hpp"

namespace brakkel {

inline constexpr int usage_error_status = 2;

// How reading the command line ends when it yields no arguments: help or version text on standard
// output with status 0, or a usage error with a usage line on standard error with status 2.
struct CommandLineExit {
  int status = 0;
  std::string text;  // ends with a newline

  bool to_standard_error() const { return status != 0; }
};

// Parses the process arguments; the first is the program path.
std::expected<Arguments, CommandLineExit> parse_command_line(std::span<const std::string> arguments);

// The option table built once and used for any number of command lines, each read as by
// parse_command_line: nothing of one parse carries over into the next. Building the table costs
// far more than reading a command line with it.
class CommandLineParser {
 public:
  CommandLineParser();
  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;
  ~CommandLineParser();

  std::expected<Arguments, CommandLineExit> parse(std::span<const std::string> arguments);

  class Command;  // the option table on the CLI11 parser

 private:
  std::unique_ptr<Command> command_;
};

// As parse_command_line, but prints help, version or the usage error and ends the process.
Arguments parse_command_line_or_exit(std::span<const std::string> arguments);

std::string help_text();
std::string version_text();

}  // namespace brakkel
