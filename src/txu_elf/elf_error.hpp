// The error of the kernel toolchain driver and of the tile linker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "txu_elf/reader_error.hpp"
#include "zelvor/error.hpp"

namespace txu_elf {

struct ElfError {
  enum class Kind {
    Io,             // io: an operating-system error
    Object,         // object: the ELF reader rejected an object
    Tool,           // text: a vendor tool failed
    Link,           // text: the linker or the object check rejected its input
    InsecureCache,  // path, text: a shared kernel cache directory that is not private to this user
    Write,          // text: the object writer cannot represent what it was given
  };

  Kind kind = Kind::Io;
  std::error_code io;
  ReaderError object;
  std::string text;
  std::filesystem::path path;

  static ElfError from_io(std::error_code error);
  static ElfError from_errno(int error);
  static ElfError from_object(ReaderError error);
  static ElfError tool(std::string text);
  static ElfError link(std::string text);
  static ElfError insecure_cache(std::filesystem::path path, std::string reason);
  static ElfError write(std::string text);

  std::string message() const;
  std::optional<zelvor::Error> source() const;
};

}  // namespace txu_elf
