// The object tool's commands: "extract TARGET PROGRAM" gives the object inside a program file,
// "metadata TARGET PROGRAM" a short JSON description of it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quarn_sdk {

// The bytes for standard output, or the whole message for standard error.
std::expected<std::vector<std::uint8_t>, std::string> run_object_tool(std::span<const std::string> arguments);

}  // namespace quarn_sdk
