// The failure output.
#include "brakkel/error_report.hpp"

#include <string>

namespace brakkel {

int report_error(const zelvor::Error& error, std::FILE* stream) {
  std::string const report = zelvor::render_report(error);
  std::fputs(report.c_str(), stream);
  std::fflush(stream);
  return failure_status;
}

}  // namespace brakkel
