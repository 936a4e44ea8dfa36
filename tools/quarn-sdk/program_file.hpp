// The tile compiler's program file ("kernel.gp"): a small container around the compiled object,
// recording the target it was compiled for. The object tool reads it back.
//
//   bytes 0-7   "QUARNGP1"
//   u32         target length, then the target text
//   u32         object length, then the object bytes
// All numbers are 32-bit little-endian; nothing follows the object.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_sdk {

struct ProgramFile {
  std::string target;
  std::vector<std::uint8_t> object;
};

std::vector<std::uint8_t> write_program_file(const ProgramFile& program);
std::expected<ProgramFile, std::string> read_program_file(std::span<const std::uint8_t> bytes);

}  // namespace quarn_sdk
