// The error of the kernel toolchain driver and of the tile linker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "txu_elf/reader_error.hpp"
#include "zelvor/error.hpp"
#include "zelvor/read_file.hpp"

namespace txu_elf {

struct ElfError {
  // "I/O error: {}": an operating-system error, its cause.
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  // "I/O error: {}": reading a whole file failed or the file exceeds its bound; the read error is
  // the cause.
  struct Read {
    zelvor::ReadFileError error;
    bool operator==(const Read&) const = default;
  };
  // "object error: {}": the ELF reader rejected an object; the reader's error is the cause.
  struct Object {
    ReaderError error;
    bool operator==(const Object&) const = default;
  };
  // "tool failed: {}": a vendor tool failed.
  struct Tool {
    std::string text;
    bool operator==(const Tool&) const = default;
  };
  // "link error: {}": the linker or the object check rejected its input.
  struct Link {
    std::string text;
    bool operator==(const Link&) const = default;
  };
  // "refusing kernel cache directory {}: {}": a shared kernel cache directory that is not private
  // to this user, and why.
  struct InsecureCache {
    std::filesystem::path path;
    std::string reason;
    bool operator==(const InsecureCache&) const = default;
  };
  // "cannot write ELF object: {}": the object writer cannot represent what it was given.
  struct Write {
    std::string text;
    bool operator==(const Write&) const = default;
  };

  using Variant = std::variant<Io, Read, Object, Tool, Link, InsecureCache, Write>;

  template <zelvor::CaseOf<Variant> Case>
  ElfError(Case error) : variant(std::move(error)) {}
  // Copied, moved and destroyed out of line: inlined into a caller, g++ 12 reports the inactive
  // cases of a moved variant as maybe uninitialized.
  ElfError(const ElfError& other);
  ElfError(ElfError&& other) noexcept;
  ElfError& operator=(const ElfError& other);
  ElfError& operator=(ElfError&& other) noexcept;
  ~ElfError();

  std::string message() const;
  // The operating-system error of Io, the read error of Read and the reader error of Object.
  std::optional<zelvor::Error> source() const;

  friend bool operator==(const ElfError&, const ElfError&) = default;

  Variant variant;
};

}  // namespace txu_elf
