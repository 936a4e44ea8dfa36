// Reads that fill their buffer unless the file ends.
#include "zelvor/read_up_to.hpp"

#include <cerrno>

#include <unistd.h>

namespace zelvor {

std::expected<std::size_t, std::error_code> read_up_to(int fd, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // A read may return fewer bytes than asked, as from a pipe, so each pass continues after those
    // already filled.
    ssize_t const got = ::read(fd, static_cast<char*>(buffer) + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // Zero means end of file, the only case that returns less than size.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace zelvor
