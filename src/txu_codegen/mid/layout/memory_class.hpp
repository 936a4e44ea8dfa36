// The tile-memory class of a tensor: standard or interleaved SRAM.
#pragma once

#include <cstdint>
#include <string>

namespace txu_codegen::mid::layout {

enum class MemoryClass : std::uint8_t { Txu21Standard, Txu21Interleaved };

// `Txu21Standard`, `Txu21Interleaved`.
void debug_format(std::string& out, MemoryClass memory_class);

}  // namespace txu_codegen::mid::layout
