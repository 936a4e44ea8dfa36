// Writes cut short by a full disk, for the tests of files written through a temporary file: the
// write runs in a child whose files may not grow past 1 MiB.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace brakkel::testing {

// The most bytes a file of the capped child may hold.
inline constexpr long capped_write_bytes = 1 << 20;

// Runs `write` in a forked child whose writes past 1 MiB fail with EFBIG (the signal ignored);
// the child's exit status: 0 when `write` returned true, 1 when false, 2 when the cap could not be
// set, -1 when the child could not be started or did not exit.
int write_in_capped_child(const std::function<bool()>& write);

// The bytes of the file at `path` (empty when it cannot be read).
std::string file_bytes(const std::filesystem::path& path);

}  // namespace brakkel::testing
