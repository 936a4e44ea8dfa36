// Message and cause of the runtime facade's error.
#include "txu_runtime/runtime_error.hpp"

#include <fmt/core.h>

namespace txu_runtime {
namespace {

// Each Variant case needs one text and one cause overload, which std::visit below selects; a new
// case without both stops message() and source() from compiling.
std::string text(const RuntimeError::Driver& error) { return fmt::format("driver error: {}", error.error.message()); }

// The driver error itself is the cause, so it becomes the next link of the error chain.
std::optional<zelvor::Error> cause(const RuntimeError::Driver& error) { return zelvor::Error::from(error.error); }

}  // namespace

std::string RuntimeError::message() const {
  return std::visit([](const auto& error) { return text(error); }, variant);
}

std::optional<zelvor::Error> RuntimeError::source() const {
  return std::visit([](const auto& error) { return cause(error); }, variant);
}

}  // namespace txu_runtime
