// Incremental SHA-256 digest, the hash of kernel cache keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "txu_elf/elf_error.hpp"

namespace txu_elf {

class Sha256 {
 public:
  // A fresh digest; ElfError::Io (out of memory) when the digest library cannot set one up.
  static std::expected<Sha256, ElfError> create();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far; the object cannot be fed afterwards.
  std::array<std::uint8_t, 32> finish();
  // The digest as 64 lowercase hexadecimal digits.
  std::string finish_hex();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace txu_elf
