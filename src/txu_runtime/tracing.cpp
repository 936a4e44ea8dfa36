// One-time installation of the process's logging from the environment.
#include "txu_runtime/tracing.hpp"

#include <mutex>

#include "zelvor/log.hpp"

namespace txu_runtime {

void init_tracing() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    zelvor::log::init(zelvor::log::format_from_environment(),
                      zelvor::log::Filter::parse(zelvor::log::filter_from_environment()));
  });
}

}  // namespace txu_runtime
