// UTF-8 validation of the texts read from package and profile files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace txu_package::internal {

// Nothing for valid UTF-8; otherwise a description of the first error: "invalid utf-8 sequence
// of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace txu_package::internal
