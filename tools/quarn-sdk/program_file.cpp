// Program file serialization.
#include "program_file.hpp"

#include <algorithm>

namespace quarn_sdk {
namespace {

// Every read checks these eight bytes first; any other start is rejected before a block is parsed.
constexpr std::string_view magic = "QUARNGP1";

// Writes the lowest byte first, so 5 becomes 05 00 00 00, the order take_block reads back.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads a length-prefixed block at `position` and advances past it.
std::expected<std::span<const std::uint8_t>, std::string> take_block(std::span<const std::uint8_t> bytes,
                                                                     std::size_t& position) {
  // Subtracting from the size instead of adding to position cannot overflow, because position
  // never passes the size here.
  if (bytes.size() - position < 4) return std::unexpected(std::string("program file is truncated"));
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(bytes[position + i]) << (8 * i);
  position += 4;
  // A recorded length larger than the remaining bytes fails here, before subspan would be asked
  // for bytes that are not there.
  if (bytes.size() - position < length) return std::unexpected(std::string("program file is truncated"));
  std::span<const std::uint8_t> const block = bytes.subspan(position, length);
  position += length;
  return block;
}

}  // namespace

// For example, target "txu21" with object {1,2,3} gives 8 + 4 + 5 + 4 + 3 = 24 bytes.
std::vector<std::uint8_t> write_program_file(const ProgramFile& program) {
  std::vector<std::uint8_t> out(magic.begin(), magic.end());
  put_u32(out, static_cast<std::uint32_t>(program.target.size()));
  out.insert(out.end(), program.target.begin(), program.target.end());
  put_u32(out, static_cast<std::uint32_t>(program.object.size()));
  out.insert(out.end(), program.object.begin(), program.object.end());
  return out;
}

std::expected<ProgramFile, std::string> read_program_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < magic.size() || !std::equal(magic.begin(), magic.end(), bytes.begin())) {
    return std::unexpected(std::string("not a program file of this tile compiler"));
  }
  std::size_t position = magic.size();
  auto const target = take_block(bytes, position);
  if (!target) return std::unexpected(target.error());
  auto const object = take_block(bytes, position);
  if (!object) return std::unexpected(object.error());
  // The two blocks must end exactly at the last byte, so appended bytes are an error and are not
  // ignored.
  if (position != bytes.size()) return std::unexpected(std::string("program file has trailing bytes"));
  return ProgramFile{std::string(target->begin(), target->end()),
                     std::vector<std::uint8_t>(object->begin(), object->end())};
}

}  // namespace quarn_sdk
