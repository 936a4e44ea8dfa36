// Filling a buffer from a descriptor: reads until the buffer is full or the file ends, so that a
// short count always means the end of the file.
#pragma once

#include <cstddef>
#include <expected>
#include <system_error>

namespace zelvor {

// Reads up to `size` bytes into `buffer`, fewer only at the end of the file; interrupted reads are
// retried. Another failure gives the system error.
std::expected<std::size_t, std::error_code> read_up_to(int fd, void* buffer, std::size_t size);

}  // namespace zelvor
