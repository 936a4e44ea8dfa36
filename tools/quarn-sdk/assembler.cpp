// Assembly of the stand-in dialect with txu_elf's object writer.
#include "assembler.hpp"

#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "txu_elf/object_writer.hpp"

namespace quarn_sdk {
namespace {

// Returns a view into the same text with leading and trailing whitespace removed; each char is
// cast to unsigned char because passing a negative char to std::isspace is undefined.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

// Accepts a letter or underscore first and only letters, digits and underscores after it, so "_a1"
// passes while "1a", "a-b" and the empty string fail.
bool is_symbol_name(std::string_view text) {
  if (text.empty() || (std::isalpha(static_cast<unsigned char>(text.front())) == 0 && text.front() != '_'))
    return false;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

// Splits at every comma and trims each piece, so blank text gives no operands, but "a," gives "a"
// and an empty operand, and "a,,b" keeps the empty middle one. For the last piece, comma is npos
// and substr clamps the length to the rest of the text.
std::vector<std::string_view> split_operands(std::string_view text) {
  std::vector<std::string_view> out;
  if (trim(text).empty()) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t const comma = text.find(',', start);
    out.push_back(trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// A "0x" or "0X" prefix followed by at least one character switches to base 16; a bare "0x" stays
// in base 10 and fails at the 'x'. The whole text must be consumed, so signs, spaces, trailing
// junk and values above 0xFFFFFFFF (which from_chars reports as out of range) all give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint32_t value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Writes the word least significant byte first, so 0x01020304 becomes 04 03 02 01.
void put_word(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

// One routine's section contents; each reference names a symbol and the byte offset of the zero
// placeholder word that a relocation fills in finish.
struct Routine {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::uint32_t, std::string>> references;  // offset, symbol
};

// A label position: the index of its routine in routines_ and the byte offset within that
// routine's bytes at the moment the label was read.
struct Label {
  std::string name;
  std::size_t routine = 0;
  std::uint32_t offset = 0;
};

// Fed one source line at a time through line, then finish is called once to build the object;
// routines_, labels_ and defined_ grow across the lines.
class Assembler {
 public:
  // line_ is set first so every failure reports this line. The directive is the text up to the
  // first space or tab; the rest becomes the operands. Matching is case-sensitive, and text that
  // is empty after trimming reaches the final failure.
  std::expected<void, SourceError> line(const SourceLine& source) {
    line_ = source.number;
    std::string_view const text = trim(source.text);
    std::size_t const blank = text.find_first_of(" \t");
    std::string_view const directive = text.substr(0, blank);
    std::vector<std::string_view> const operands =
        split_operands(blank == std::string_view::npos ? std::string_view() : text.substr(blank));
    if (directive == ".routine") return routine(operands);
    if (directive == ".word") return word(operands);
    if (directive == ".label") return label(operands);
    if (directive == ".frame") return frame(operands);
    if (!directive.empty() && directive.front() == '.') return fail(fmt::format("unknown directive '{}'", directive));
    return fail(fmt::format("expected a directive, found '{}'", text));
  }

  // Sections are added in routine order, so sections[i] belongs to routines_[i] and labels find
  // their section through their routine index. Routine symbols come first, then labels; define
  // keeps all these names distinct, so no map entry is overwritten.
  std::expected<std::vector<std::uint8_t>, SourceError> finish() const {
    txu_elf::ObjectWriter writer;
    std::vector<std::uint32_t> sections;
    for (const Routine& r : routines_) {
      sections.push_back(writer.add_section({.name = ".text." + r.name,
                                             .flags = txu_elf::elf::shf_alloc | txu_elf::elf::shf_execinstr,
                                             .alignment = 4,
                                             .data = r.bytes}));
    }
    // The transparent comparator lets lookups take string-like keys without building a
    // std::string.
    std::map<std::string, std::uint32_t, std::less<>> symbols;
    for (std::size_t i = 0; i < routines_.size(); ++i) {
      symbols[routines_[i].name] = writer.add_symbol({.name = routines_[i].name,
                                                      .size = static_cast<std::uint32_t>(routines_[i].bytes.size()),
                                                      .type = txu_elf::elf::stt_func,
                                                      .section = static_cast<std::uint16_t>(sections[i])});
    }
    for (const Label& l : labels_) {
      symbols[l.name] = writer.add_symbol({.name = l.name,
                                           .value = l.offset,
                                           .size = 4,
                                           .type = txu_elf::elf::stt_object,
                                           .section = static_cast<std::uint16_t>(sections[l.routine])});
    }
    for (std::size_t i = 0; i < routines_.size(); ++i) {
      for (const auto& [offset, name] : routines_[i].references) {
        auto found = symbols.find(name);
        // A name that is never defined gets one symbol carrying only its name, created on first
        // use and shared by every later reference to it.
        if (found == symbols.end()) found = symbols.emplace(name, writer.add_symbol({.name = name})).first;
        writer.add_relocation(
            sections[i], {.offset = offset, .type = absolute_word_relocation, .symbol = found->second, .addend = 0});
      }
    }
    auto bytes = writer.finish();
    if (!bytes) return std::unexpected(SourceError{0, bytes.error().message()});
    return std::move(*bytes);
  }

 private:
  std::unexpected<SourceError> fail(std::string message) const {
    return std::unexpected(SourceError{line_, std::move(message)});
  }

  // Routines and labels share one namespace, so a label cannot reuse a routine name. The name is
  // recorded only after the syntax and length checks pass.
  std::expected<void, SourceError> define(std::string_view name) {
    if (!is_symbol_name(name)) return fail(fmt::format("invalid symbol name '{}'", name));
    if (name.size() > max_name_length) return fail(fmt::format("symbol name of {} bytes is too long", name.size()));
    if (!defined_.emplace(name).second) return fail(fmt::format("symbol '{}' is defined twice", name));
    return {};
  }

  // Example: "abc" with link 9 gives a trap word holding the name length 3, the three name bytes,
  // one padding zero, then the return word at offset 8, for 12 bytes. The link may be written in
  // decimal or hex, so 0xA is accepted as 10.
  std::expected<void, SourceError> routine(std::span<const std::string_view> operands) {
    if (operands.size() != 2) return fail(".routine takes a name and a link register");
    std::string_view const name = operands[0];
    if (auto defined = define(name); !defined) return defined;
    std::optional<std::uint32_t> const link = parse_u32(operands[1]);
    if (!link || (*link != 7 && *link != 9 && *link != 10)) {
      return fail(fmt::format("link register '{}' is not 7, 9 or 10", operands[1]));
    }
    Routine r{.name = std::string(name), .bytes = {}, .references = {}};
    put_word(r.bytes, trap_word + static_cast<std::uint32_t>(name.size()));
    r.bytes.insert(r.bytes.end(), name.begin(), name.end());
    // Rounds up to a whole word: 7 bytes become 8, and 8 stay 8, so a name whose length is a
    // multiple of 4 gets no padding.
    r.bytes.resize((r.bytes.size() + 3) / 4 * 4, 0);
    put_word(r.bytes, return_word(*link));
    routines_.push_back(std::move(r));
    return {};
  }

  // Words go to the most recent routine. A number is tried before a symbol, which cannot clash
  // because a symbol cannot start with a digit. For a symbol, the offset is taken before the
  // placeholder is written: a 12-byte routine records offset 12 and grows to 16.
  std::expected<void, SourceError> word(std::span<const std::string_view> operands) {
    if (routines_.empty()) return fail(".word outside a routine");
    if (operands.size() != 1) return fail(".word takes one value");
    Routine& r = routines_.back();
    if (std::optional<std::uint32_t> const value = parse_u32(operands[0])) {
      put_word(r.bytes, *value);
      return {};
    }
    if (!is_symbol_name(operands[0])) return fail(fmt::format("'{}' is neither a number nor a symbol", operands[0]));
    r.references.emplace_back(static_cast<std::uint32_t>(r.bytes.size()), std::string(operands[0]));
    put_word(r.bytes, 0);
    return {};
  }

  // The offset is the current routine size, i.e. where the next .word will land; a label with no
  // word after it points just past the routine's bytes.
  std::expected<void, SourceError> label(std::span<const std::string_view> operands) {
    if (routines_.empty()) return fail(".label outside a routine");
    if (operands.size() != 1) return fail(".label takes one name");
    if (auto defined = define(operands[0]); !defined) return defined;
    labels_.push_back(
        {std::string(operands[0]), routines_.size() - 1, static_cast<std::uint32_t>(routines_.back().bytes.size())});
    return {};
  }

  // Only checks the operands and emits nothing, and it is accepted even before any .routine.
  // Registers are written "$m" plus a number from 0 to 15, decimal or 0x hex; ".frame 0," and
  // ".frame 0" both mean no registers.
  std::expected<void, SourceError> frame(std::span<const std::string_view> operands) {
    if (operands.empty()) return fail(".frame takes a byte count and argument registers");
    std::optional<std::uint32_t> const bytes = parse_u32(operands[0]);
    if (!bytes) return fail(fmt::format("invalid frame size '{}'", operands[0]));
    std::vector<std::string_view> registers(operands.begin() + 1, operands.end());
    // An empty register list leaves one empty operand after the byte count.
    if (registers.size() == 1 && registers.front().empty()) registers.clear();
    // One bit per register number, used to catch duplicates; bit 15 still fits in 32 bits.
    std::uint32_t seen = 0;
    for (std::string_view reg : registers) {
      std::optional<std::uint32_t> const number = reg.starts_with("$m") ? parse_u32(reg.substr(2)) : std::nullopt;
      if (!number || *number > 15) return fail(fmt::format("'{}' is not an argument register", reg));
      if ((seen & (1u << *number)) != 0) return fail(fmt::format("register {} is listed twice", reg));
      seen |= 1u << *number;
    }
    // 4 bytes per register rounded up to 16: none needs 0, one to four need 16, five need 32.
    auto const needed = static_cast<std::uint32_t>((registers.size() * 4 + 15) / 16 * 16);
    if (*bytes != needed) {
      return fail(fmt::format("a frame of {} bytes does not fit {} argument registers ({} bytes needed)", *bytes,
                              registers.size(), needed));
    }
    return {};
  }

  std::uint32_t line_ = 0;
  // The last routine is the current one that .word and .label append to.
  std::vector<Routine> routines_;
  std::vector<Label> labels_;
  std::set<std::string, std::less<>> defined_;
};

}  // namespace

// Stops at the first failing line and returns that error; finish runs only after every line
// succeeds, and with no lines it builds an object with no routine sections.
std::expected<std::vector<std::uint8_t>, SourceError> assemble(std::span<const SourceLine> lines) {
  Assembler assembler;
  for (const SourceLine& line : lines) {
    if (auto done = assembler.line(line); !done) return std::unexpected(done.error());
  }
  return assembler.finish();
}

}  // namespace quarn_sdk
