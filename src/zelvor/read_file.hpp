// Reading a whole file into memory, never more than a byte limit its caller gives: a regular file
// over the limit is refused from its size unread, a stream or device (a FIFO, /dev/zero) once it
// has given one byte more.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "zelvor/error.hpp"

namespace zelvor {

struct ReadFileError {
  // "{system error}": opening, examining or reading the file failed.
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  // "file larger than the {limit} bytes allowed"
  struct TooLarge {
    std::uint64_t limit;
    bool operator==(const TooLarge&) const = default;
  };

  using Variant = std::variant<Io, TooLarge>;

  template <CaseOf<Variant> Case>
  ReadFileError(Case error) : variant(std::move(error)) {}

  std::string message() const;
  // The system error of Io, or EFBIG for TooLarge: for callers whose own errors carry a code.
  std::error_code code() const;

  friend bool operator==(const ReadFileError&, const ReadFileError&) = default;

  Variant variant;
};

// The bytes of the file at `path`, at most `limit` of them.
std::expected<std::vector<std::uint8_t>, ReadFileError> read_file(const std::filesystem::path& path,
                                                                  std::uint64_t limit);

// The remaining bytes of the open descriptor `fd` (not closed here), at most `limit` of them.
std::expected<std::vector<std::uint8_t>, ReadFileError> read_open_file(int fd, std::uint64_t limit);

}  // namespace zelvor
