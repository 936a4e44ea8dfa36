// Tests of the logging setup, each in a child process whose standard output is captured: the
// setup is process-wide and installed once.
#include "txu_runtime/tracing.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zelvor/log.hpp"

namespace txu_runtime {
namespace {

// A nullopt value unsets the variable, so a case can run with the variable absent.
void set(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Runs init_tracing in a child with the given environment, emits one event per level from
// "txu_driver" and one INFO event from "brakkel", and returns the child's standard output lines.
std::vector<std::string> child_output(const std::optional<std::string>& level,
                                      const std::optional<std::string>& format) {
  // The child writes into the pipe as its standard output, and the parent collects everything from
  // the read end.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    set("SPDLOG_LEVEL", level);
    set("TXU_LOG_FORMAT", format);
    init_tracing();
    // A second setup is ignored, whatever the environment says now.
    ::setenv("TXU_LOG_FORMAT", format == "json" ? "text" : "json", 1);
    ::setenv("SPDLOG_LEVEL", "off", 1);
    // Both variables are flipped before this call, so output that still follows the first setting
    // shows the second call was ignored.
    init_tracing();
    using zelvor::log::Level;
    // Five events: three from txu_driver at trace, debug and info, then a debug and a warn event
    // from brakkel; the tests match lines by message text.
    zelvor::log::event(Level::Trace, "txu_driver", "trace event");
    zelvor::log::event(Level::Debug, "txu_driver", "debug event");
    zelvor::log::event(Level::Info, "txu_driver", "info event", {{"mark", 3}});
    zelvor::log::event(Level::Debug, "brakkel", "other debug event");
    zelvor::log::event(Level::Warn, "brakkel", "warn event");
    // _exit skips the normal flushing of stdio and iostream buffers, so both are flushed first or
    // buffered lines would be lost.
    std::cout.flush();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  // With the parent's write end closed, read returns 0 once the child has exited, which ends the
  // loop.
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must have exited normally with status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A plain substring search, which works for both the text format and the JSON format.
bool mentions(const std::vector<std::string>& lines, const std::string& message) {
  for (const std::string& line : lines) {
    if (line.find(message) != std::string::npos) return true;
  }
  return false;
}

// Unset and unparsable values both fall back to info. "txu_driver=trace" raises only that target,
// so brakkel's debug event stays hidden while its warn event still shows.
TEST(InitTracing, FilterComesFromTheEnvironmentWithInfoAsDefault) {
  struct Case {
    std::optional<std::string> level;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"info event", "warn event"}, {"trace event", "debug event", "other debug event"}},
      {"no such level!", {"info event", "warn event"}, {"trace event", "debug event", "other debug event"}},
      {"txu_driver=trace", {"trace event", "debug event", "info event", "warn event"}, {"other debug event"}},
      {"warn", {"warn event"}, {"info event", "debug event"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = child_output(c.level, std::nullopt);
    for (const std::string& message : c.shown)
      EXPECT_TRUE(mentions(lines, message)) << c.level.value_or("unset") << ": " << message;
    for (const std::string& message : c.hidden)
      EXPECT_FALSE(mentions(lines, message)) << c.level.value_or("unset") << ": " << message;
  }
}

// "JSON", "json " with a trailing space, an empty value and an unset variable all give text lines:
// the info and warn events, with the first labelled INFO. Only exactly "json" yields lines that
// each parse as a JSON object.
TEST(InitTracing, JsonLinesOnlyForExactlyJson) {
  for (const std::optional<std::string>& format :
       {std::optional<std::string>("JSON"), std::optional<std::string>("json "), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    const std::vector<std::string> lines = child_output(std::nullopt, format);
    ASSERT_EQ(lines.size(), 2U) << format.value_or("unset");
    for (const std::string& line : lines) EXPECT_FALSE(nlohmann::json::accept(line)) << line;
    EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
  }
  const std::vector<std::string> lines = child_output(std::nullopt, "json");
  ASSERT_EQ(lines.size(), 2U);
  for (const std::string& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
    EXPECT_TRUE(nlohmann::json::parse(line).is_object());
  }
  EXPECT_TRUE(mentions(lines, "info event"));
}

}  // namespace
}  // namespace txu_runtime
