// A hand encoder of package messages for tests: lays an application out word by word at the data
// offsets and pointer indices of the package file format, independently of the generated code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "txu_package/application.hpp"

namespace txu_package::testing {

// Header values and struct sizes that tests vary to build malformed or older-layout messages.
struct WireOptions {
  std::uint32_t version = 5;
  std::string target = "txu21";
  std::uint32_t tile_memory_base = 0x4C000;
  std::uint32_t tile_memory_size = 0x9C000;
  std::uint16_t root_data_words = 2;       // fewer words drop the header fields that lie beyond them
  std::uint16_t host_call_data_words = 2;  // 1 drops `invocations`
};

// The message words (root pointer first) of one segment.
std::vector<std::uint64_t> wire_package_words(const Application& application, const WireOptions& options = {});

// The message framed as a single segment.
std::string wire_package(const Application& application, const WireOptions& options = {});

}  // namespace txu_package::testing
