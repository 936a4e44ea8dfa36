// The object tool: reads a program file and extracts or describes its object.
#include "object_tool.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "file_io.hpp"
#include "program_file.hpp"
#include "txu_elf/object_summary.hpp"

namespace quarn_sdk {
namespace {

constexpr const char* usage = "usage: quarn-objdump extract|metadata TARGET PROGRAM";

// ordered_json keeps keys in insertion order, so the output lists them as written here. It is
// indented by two spaces and ends with a newline.
std::vector<std::uint8_t> metadata(const ProgramFile& program, const txu_elf::ObjectSummary& summary) {
  nlohmann::ordered_json json;
  json["target"] = program.target;
  json["machine"] = summary.machine;
  json["object_bytes"] = program.object.size();
  json["sections"] = summary.section_names;
  json["defined_symbols"] = summary.defined_symbols;
  json["undefined_symbols"] = summary.undefined_symbols;
  json["relocation_types"] = summary.relocation_types;
  std::string const text = json.dump(2) + "\n";
  return {text.begin(), text.end()};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> run_object_tool(std::span<const std::string> arguments) {
  // Exactly three arguments are needed, and the command must be one of the two names; anything
  // else gives the usage line.
  if (arguments.size() != 3 || (arguments[0] != "extract" && arguments[0] != "metadata")) {
    return std::unexpected(fmt::format("quarn-objdump: expected a command, a target and a program file\n{}", usage));
  }
  const std::string& path = arguments[2];
  auto const bytes = read_file(path);
  // read_file's message already names the path.
  if (!bytes) return std::unexpected("quarn-objdump: " + bytes.error());
  auto program = read_program_file(*bytes);
  if (!program) return std::unexpected(fmt::format("quarn-objdump: {}: {}", path, program.error()));
  // A program compiled for another target is refused, and the message names both targets.
  if (program->target != arguments[1]) {
    return std::unexpected(
        fmt::format("quarn-objdump: {} was compiled for {}, not {}", path, program->target, arguments[1]));
  }
  // Both commands inspect the object, so extract also fails on an object the summary cannot read.
  auto const summary = txu_elf::inspect_object(program->object);
  if (!summary) return std::unexpected(fmt::format("quarn-objdump: {}: {}", path, summary.error().message()));
  // extract returns the raw object bytes unchanged.
  if (arguments[0] == "extract") return std::move(program->object);
  return metadata(*program, *summary);
}

}  // namespace quarn_sdk
