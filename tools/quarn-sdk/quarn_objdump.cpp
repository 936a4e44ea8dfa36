// The stand-in object tool executable.
#include <cstdio>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "object_tool.hpp"

// Passes every argument after the program name to run_object_tool. A tool error goes to stderr
// unprefixed with exit 1, and a failed output write is reported with the quarn-objdump prefix.
int main(int argc, char** argv) {
  std::vector<std::string> const arguments(argv + 1, argv + argc);
  auto const output = quarn_sdk::run_object_tool(arguments);
  if (!output) {
    std::fprintf(stderr, "%s\n", output.error().c_str());
    return 1;
  }
  if (auto const written = quarn_sdk::write_standard_output(*output); !written) {
    std::fprintf(stderr, "quarn-objdump: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
