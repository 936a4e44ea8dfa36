// The failure output.
#include "brakkel/error_report.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace brakkel {
namespace {

constexpr int backtrace_frames = 64;

bool backtrace_requested() {
  char const* value = std::getenv(backtrace_variable);
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

// "stack backtrace:" and one line per frame of the calling thread, innermost first.
std::string captured_backtrace() {
  void* frames[backtrace_frames];
  int const count = ::backtrace(frames, backtrace_frames);
  std::string out = "stack backtrace:\n";
  char** symbols = ::backtrace_symbols(frames, count);
  for (int i = 0; i < count; ++i) {
    out += "  ";
    out += std::to_string(i);
    out += ": ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);  // NOLINT: allocated by backtrace_symbols
  return out;
}

}  // namespace

int report_error(const zelvor::Error& error, std::FILE* stream) {
  std::string report = zelvor::render_report(error);
  if (backtrace_requested()) {
    report += '\n';
    report += captured_backtrace();
  }
  std::fputs(report.c_str(), stream);
  std::fflush(stream);
  return failure_status;
}

}  // namespace brakkel
