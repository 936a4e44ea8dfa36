// An owning POSIX file descriptor: functions that take one over are declared with this type, so a
// caller passing a descriptor on sees it in the signature.
#pragma once

#include <system_error>
#include <utility>

namespace zelvor {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over `fd`; a negative value holds nothing.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now. A failing close may have lost written data: its error is returned
  // (the descriptor is released either way). Closing nothing succeeds.
  std::error_code close();

 private:
  int fd_ = -1;
};

}  // namespace zelvor
