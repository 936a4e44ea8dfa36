// Shared test fixtures: small valid applications and in-memory files.
#pragma once

#include <string>
#include <string_view>

#include "txu_package/application.hpp"

namespace txu_package::testing {

// One tile (physical tile 3) with one segment; nothing else.
Application minimal_application();

// A valid application in which every record and every list holds something, with empty texts and
// lists, non-ASCII text, a segment shorter in data than in memory, and invocation counts 1 and 3.
Application full_application();

// An anonymous in-memory file holding `bytes`, positioned at its start.
int memory_file(std::string_view bytes = {});

// The whole contents of a file descriptor (from offset 0); leaves the descriptor open.
std::string file_contents(int fd);

}  // namespace txu_package::testing
