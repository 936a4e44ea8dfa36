// The stand-in tile compiler executable.
#include <cstdio>
#include <string>
#include <vector>

#include "compiler.hpp"

// Runs the compiler on every argument but the program name; any error text goes to stderr as is,
// with exit 1.
int main(int argc, char** argv) {
  std::vector<std::string> const arguments(argv + 1, argv + argc);
  auto const done = quarn_sdk::run_compiler(arguments);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
