// Messages and causes of the toolchain and linker error.
#include "txu_elf/elf_error.hpp"

#include <utility>

#include <fmt/core.h>

namespace txu_elf {

ElfError ElfError::from_io(std::error_code error) {
  ElfError e;
  e.kind = Kind::Io;
  e.io = error;
  return e;
}

ElfError ElfError::from_errno(int error) { return from_io(std::error_code(error, std::generic_category())); }

ElfError ElfError::from_object(ReaderError error) {
  ElfError e;
  e.kind = Kind::Object;
  e.object = std::move(error);
  return e;
}

ElfError ElfError::tool(std::string text) {
  ElfError e;
  e.kind = Kind::Tool;
  e.text = std::move(text);
  return e;
}

ElfError ElfError::link(std::string text) {
  ElfError e;
  e.kind = Kind::Link;
  e.text = std::move(text);
  return e;
}

ElfError ElfError::insecure_cache(std::filesystem::path path, std::string reason) {
  ElfError e;
  e.kind = Kind::InsecureCache;
  e.path = std::move(path);
  e.text = std::move(reason);
  return e;
}

ElfError ElfError::write(std::string text) {
  ElfError e;
  e.kind = Kind::Write;
  e.text = std::move(text);
  return e;
}

std::string ElfError::message() const {
  switch (kind) {
    case Kind::Io:
      return "I/O error: " + io.message();
    case Kind::Object:
      return "object error: " + object.message();
    case Kind::Tool:
      return "tool failed: " + text;
    case Kind::Link:
      return "link error: " + text;
    case Kind::InsecureCache:
      return fmt::format("refusing kernel cache directory {}: {}", path.string(), text);
    case Kind::Write:
      return "cannot write ELF object: " + text;
  }
  return "unknown ELF error";
}

std::optional<zelvor::Error> ElfError::source() const {
  switch (kind) {
    case Kind::Io:
      return zelvor::Error(io.message());
    case Kind::Object:
      return zelvor::Error::from(object);
    case Kind::Tool:
    case Kind::Link:
    case Kind::InsecureCache:
    case Kind::Write:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace txu_elf
