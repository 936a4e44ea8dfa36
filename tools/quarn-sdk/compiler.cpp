// The tile compiler's driver: command line, preprocessing, assembly and output.
#include "compiler.hpp"

#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "assembler.hpp"
#include "file_io.hpp"
#include "preprocessor.hpp"
#include "program_file.hpp"

namespace quarn_sdk {
namespace {

// The optional fields let parse tell a missing argument from a given one; later defines of the
// same name replace earlier ones.
struct Invocation {
  std::optional<std::string> target;
  Defines defines;
  std::optional<std::filesystem::path> source;
  std::optional<std::filesystem::path> output;
};

// Options may come in any order. Repeating --target or -o keeps the last value, any -O argument is
// accepted and ignored, and a lone "-" is taken as the source path. After the loop, the checks run
// in order (target, its value, source, output), so the first missing item is the one reported.
std::expected<Invocation, std::string> parse(std::span<const std::string> arguments) {
  Invocation invocation;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Consumes the next argument by advancing i, so the loop does not read it again as an option
    // or a source.
    auto const value = [&](const char* option) -> std::expected<std::string, std::string> {
      if (i + 1 >= arguments.size()) return std::unexpected(fmt::format("{} needs a value", option));
      return arguments[++i];
    };
    if (argument == "--target") {
      auto target = value("--target");
      if (!target) return std::unexpected(target.error());
      invocation.target = *target;
    } else if (argument == "-o") {
      auto output = value("-o");
      if (!output) return std::unexpected(output.error());
      invocation.output = *output;
    } else if (argument.starts_with("-O")) {
      // Optimisation levels change nothing in the stand-in dialect.
    } else if (argument.starts_with("-D")) {
      // "-DNAME=V" carries its body in the same argument; a bare "-D" takes the next argument
      // instead.
      std::string body = argument.substr(2);
      if (body.empty()) {
        auto next = value("-D");
        if (!next) return std::unexpected(next.error());
        body = *next;
      }
      auto define = parse_define(body);
      if (!define) return std::unexpected(define.error());
      invocation.defines[define->first] = define->second;
    } else if (argument.starts_with("-") && argument != "-") {
      return std::unexpected(fmt::format("unknown option '{}'", argument));
    } else if (invocation.source) {
      return std::unexpected(
          fmt::format("more than one source file ('{}' and '{}')", invocation.source->string(), argument));
    } else {
      invocation.source = argument;
    }
  }
  if (!invocation.target) return std::unexpected(std::string("missing --target"));
  if (*invocation.target != supported_target) {
    return std::unexpected(fmt::format("unsupported target '{}' (only {})", *invocation.target, supported_target));
  }
  if (!invocation.source) return std::unexpected(std::string("missing source file"));
  if (!invocation.output) return std::unexpected(std::string("missing -o output file"));
  return invocation;
}

}  // namespace

// Every error is prefixed with "quarnc: ", and errors from parsing also get the usage line. The
// output file is written only after parsing, reading, preprocessing and assembly all succeed, so a
// failed compile never writes it.
std::expected<void, std::string> run_compiler(std::span<const std::string> arguments) {
  auto invocation = parse(arguments);
  if (!invocation) {
    return std::unexpected(
        fmt::format("quarnc: {}\nusage: quarnc --target txu21 [-O<level>] [-DNAME[=VALUE]]... SOURCE -o OUTPUT",
                    invocation.error()));
  }
  auto const source = read_file(*invocation->source);
  if (!source) return std::unexpected("quarnc: " + source.error());
  // The file bytes are viewed as characters without any encoding check.
  std::string_view const text(reinterpret_cast<const char*>(source->data()), source->size());
  auto const located = [&](const SourceError& error) {
    return error.line == 0 ? fmt::format("quarnc: {}: {}", invocation->source->string(), error.message)
                           : fmt::format("quarnc: {}:{}: {}", invocation->source->string(), error.line, error.message);
  };
  auto const lines = preprocess(text, invocation->defines);
  if (!lines) return std::unexpected(located(lines.error()));
  auto object = assemble(*lines);
  if (!object) return std::unexpected(located(object.error()));
  std::vector<std::uint8_t> const program =
      write_program_file({.target = *invocation->target, .object = std::move(*object)});
  if (auto written = write_file(*invocation->output, program); !written) {
    return std::unexpected("quarnc: " + written.error());
  }
  return {};
}

}  // namespace quarn_sdk
