// Encodings of the supervisor words the tile code emitter writes.
#include "txu_codegen/tile_code.hpp"

#include <fmt/core.h>

#include "txu_exchange/rules.hpp"

namespace txu_codegen {

std::expected<void, CodegenError> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  // The register occupies a 4-bit field at bit 20, so only 0 to 15 can be encoded.
  if (reg > 15) {
    return std::unexpected(
        CodegenError::Exchange{txu_exchange::ExchangeError::Schedule{txu_exchange::rule::setzi_operand}});
  }
  std::uint32_t const r = reg;
  // Immediates up to 20 bits fit one word. Larger ones take three: the bits above 12 first, then
  // the low 12 bits. For 0x12345678 the first word carries 0x12345 and the third carries 0x678.
  if (immediate <= 0xFFFFFu) {
    words.push_back(0x19000000u | r << 20 | immediate);
    return {};
  }
  words.push_back(0x19000000u | r << 20 | immediate >> 12);
  // r * 0x110000 equals r << 20 | r << 16, putting the register in two 4-bit fields.
  words.push_back(0x4200A00Cu | r * 0x110000u);
  words.push_back(0x22000000u | r * 0x110000u | (immediate & 0xFFFu));
  return {};
}

void TileCode::jump(std::uint32_t target) {
  // setzi reports only registers above 15, so its result is dropped here.
  auto const loaded = setzi(scratch_register, target);
  (void)loaded;  // register 0 always encodes
  words.push_back(0x43000000u);
}

std::expected<void, CodegenError> TileCode::call(std::uint8_t link, std::uint32_t target) {
  if (!encodable_code_target(target) || link > 15) {
    return std::unexpected(
        CodegenError::Exchange{txu_exchange::ExchangeError::Schedule{txu_exchange::rule::call_operand}});
  }
  // The target goes in shifted right by 2. encodable_code_target decides which targets are
  // accepted.
  words.push_back(0x18000000u | std::uint32_t{link} << 20 | target >> 2);
  return {};
}

// `index` counts words. The address is code_address + 4 * index; code 0x1000 and index 3 give
// 0x100C. The index limits are checked before the multiply.
std::expected<std::uint32_t, CodegenError> TileCode::address(std::uint64_t index, std::uint32_t code_address) {
  if (index > 0xFFFFFFFFu) return std::unexpected(CodegenError::Invalid{"generated code exceeds u32"});
  if (index > 0x3FFFFFFFu) return std::unexpected(CodegenError::Invalid{"generated code size overflow"});
  std::uint64_t const address = std::uint64_t{code_address} + 4 * index;
  if (address > 0xFFFFFFFFu) return std::unexpected(CodegenError::Invalid{"generated code address overflow"});
  return static_cast<std::uint32_t>(address);
}

std::vector<std::uint8_t> TileCode::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(words.size() * 4);
  // Each word is written low byte first, in little-endian order.
  for (std::uint32_t const w : words) {
    out.push_back(static_cast<std::uint8_t>(w));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    out.push_back(static_cast<std::uint8_t>(w >> 24));
  }
  return out;
}

std::expected<std::uint32_t, CodegenError> symbol(const SymbolMap& symbols, std::string_view name) {
  // The key is copied into a std::string for the lookup. A missing name is reported by name.
  auto const found = symbols.find(std::string(name));
  if (found == symbols.end()) {
    return std::unexpected(CodegenError::Invalid{fmt::format("missing runtime symbol {}", name)});
  }
  return found->second;
}

}  // namespace txu_codegen
