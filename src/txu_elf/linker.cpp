// Linking of relocatable Tessel objects into one tile image.
#include "txu_elf/linker.hpp"

#include <algorithm>
#include <cassert>
#include <optional>

#include <fmt/core.h>

#include "txu_elf/elf_format.hpp"
#include "txu_elf/internal/symbol_rules.hpp"
#include "txu_elf/relocation.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_elf {
namespace {

// Target name for the debug events below; capturing "txu_elf=debug" collects all four events that
// a successful link emits.
constexpr std::string_view log_target = "txu_elf";
// A section fits only when its end, one past its last byte, is at most 0xFFFFFFFF. The byte at
// address 0xFFFFFFFF can therefore never be used, even when a region's end would allow it.
constexpr std::uint64_t address_limit = 0xFFFFFFFFu;  // placed bytes end at most here
// Both addresses and sizes must stay below this bound, because placed addresses are later stored
// as 32-bit values.
constexpr std::uint64_t two_to_32 = std::uint64_t{1} << 32;

using Region = std::pair<std::uint32_t, std::uint32_t>;

// Wraps a reader failure so that its message begins with "object error:" instead of "link error:".
ElfError object_error(const ReaderError& error) { return ElfError::Object{error}; }

// Renders the region list in decimal as "[(start, end), ...]". The same text goes into the debug
// event and into the "cannot fit" error, e.g. "[(311320, 327680), (376832, 524288)]".
std::string regions_text(std::span<const Region> regions) {
  std::string text = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    if (i > 0) text += ", ";
    text += fmt::format("({}, {})", regions[i].first, regions[i].second);
  }
  return text + "]";
}

// Sections that occupy tile memory: allocated program data, and zero-initialised data, except
// thread-local templates.
bool placeable(const Section& section) {
  SectionHeader const& h = section.header;
  // The thread-local test comes first, so a TLS section is rejected even when it also carries
  // SHF_ALLOC.
  if ((h.flags & elf::shf_tls) != 0) return false;
  // PROGBITS sections need SHF_ALLOC, but NOBITS sections are accepted without checking any flag.
  return (h.type == elf::sht_progbits && (h.flags & elf::shf_alloc) != 0) || h.type == elf::sht_nobits;
}

// Requires a nonzero power-of-two alignment, which the caller checks first. The mask clears the
// low bits after adding alignment - 1; for example, round_up(0x4C01C, 16) gives 0x4C020. When the
// sum wraps past 2^64 the result is smaller than `value`, so the function returns nullopt.
std::optional<std::uint64_t> round_up(std::uint64_t value, std::uint64_t alignment) {
  std::uint64_t const rounded = (value + alignment - 1) & ~(alignment - 1);
  if (rounded < value) return std::nullopt;
  return rounded;
}

// Maps each global or weak name that is defined in a section to its (object, section). Symbol 0 is
// skipped. Absolute globals are not in sections, so they are absent here and are checked for
// duplicates later in link(). A name that cannot be read is skipped, while a symbol that cannot be
// read fails the call.
std::expected<GlobalDefinitions, ElfError> global_definitions(std::span<const ObjectFile> objects) {
  GlobalDefinitions globals;
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    ObjectFile const& file = objects[o];
    for (std::uint32_t s = 1; s < file.symbol_count(); ++s) {
      auto const symbol = file.symbol(s);
      if (!symbol) return std::unexpected(object_error(symbol.error()));
      if (!internal::is_global(*symbol) || !symbol->in_section()) continue;
      auto const name = file.symbol_name(*symbol);
      if (!name || !internal::is_definition(*symbol, *name)) continue;
      // emplace fails when the name is already present. Any second definition is then an error,
      // including a weak one next to a global one.
      if (!globals.emplace(*name, SectionRef{o, symbol->section}).second) {
        return std::unexpected(ElfError::Link{fmt::format("duplicate symbol {}", *name)});
      }
    }
  }
  return globals;
}

// Placement of the retained sections; fills `placed` in placement order.
std::expected<std::uint64_t, ElfError> place_sections(std::span<const ObjectFile> objects,
                                                      const std::unordered_set<SectionRef, SectionRefHash>& retained,
                                                      std::span<const Region> regions,
                                                      std::vector<PlacedSection>& placed) {
  // `current` is the index of the region being filled and only ever moves forward. `cursor` is the
  // address just past the last placed section. `image_length` is the byte length of the image so
  // far, which grows independently of the addresses.
  std::size_t current = 0;
  std::uint64_t cursor = regions[0].first;
  std::uint64_t image_length = 0;
  // The region end is exclusive, and the global address_limit also applies.
  auto const fits = [](std::uint64_t candidate, std::uint64_t size, const Region& region) {
    return candidate + size <= address_limit && candidate + size <= region.second;
  };
  for (std::uint32_t o = 0; o < objects.size(); ++o) {
    ObjectFile const& file = objects[o];
    for (std::uint32_t s = 0; s < file.section_count(); ++s) {
      Section const& section = file.section(s);
      if (!placeable(section) || section.size() == 0 || !retained.contains(SectionRef{o, s})) continue;
      std::uint64_t const size = section.size();
      // Alignment 0 is treated as 1, so a 3-byte section followed by a 1-byte section with
      // alignment 0 stay adjacent.
      std::uint64_t const alignment = section.alignment() == 0 ? 1 : section.alignment();
      // A power of two has exactly one set bit, so x & (x - 1) is zero only for such values. For
      // example, 12 & 11 = 8, which is rejected.
      if ((alignment & (alignment - 1)) != 0)
        return std::unexpected(ElfError::Link{"non-power-of-two section alignment"});

      // The candidate is the first address at or after the cursor, inside the current region, that
      // meets the section's alignment.
      auto candidate = round_up(std::max<std::uint64_t>(cursor, regions[current].first), alignment);
      // The order of checks decides the message. A wrapped candidate, or an oversized section at
      // an oversized candidate, reports "aligned address overflow". An oversized section on its
      // own reports the size error.
      if (!candidate || (size >= two_to_32 && *candidate >= two_to_32)) {
        return std::unexpected(ElfError::Link{"aligned address overflow"});
      }
      if (size >= two_to_32) return std::unexpected(ElfError::Link{"section size exceeds address space"});
      if (*candidate >= two_to_32) return std::unexpected(ElfError::Link{"aligned address overflow"});

      std::uint64_t gap = 0;
      // Within one region the alignment padding becomes a gap in the image as well. For example, 4
      // bytes at 0x4C018 are followed by a 16-aligned section at 0x4C020 and image offset 8.
      if (fits(*candidate, size, regions[current])) {
        gap = *candidate - cursor;
      } else {
        bool found = false;
        // Only later regions are tried, and each from its aligned start. Space left in earlier
        // regions is never reused, so addresses and image offsets both increase.
        for (std::size_t next = current + 1; next < regions.size(); ++next) {
          auto const start = round_up(regions[next].first, alignment);
          // For example, region start 0xF0000000 with alignment 0x80000000 rounds up to
          // 0x100000000, which fails here.
          if (!start || *start >= two_to_32) return std::unexpected(ElfError::Link{"aligned address overflow"});
          if (fits(*start, size, regions[next])) {
            // The gap stays 0 when moving to a new region. The image keeps the section directly
            // after the previous one, even though its address jumps.
            candidate = start;
            current = next;
            found = true;
            break;
          }
        }
        if (!found) {
          // The error reports the summed region lengths, e.g. (0x50000 - 0x4C018) + (0x80000 -
          // 0x5C000) = 163816, along with the bytes placed so far.
          std::uint32_t total = 0;
          for (const Region& region : regions) total += region.second - region.first;
          auto const name = file.section_name(s);
          return std::unexpected(ElfError::Link{fmt::format(
              "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} image "
              "bytes already placed)",
              name ? std::string(*name) : std::string("?"), size, alignment, regions_text(regions), total,
              image_length)});
        }
      }
      std::uint64_t offset = 0;
      std::uint64_t end = 0;
      // offset = image_length + gap and end = offset + size. Either sum may overflow 64 bits, so
      // both are checked.
      if (__builtin_add_overflow(image_length, gap, &offset) || __builtin_add_overflow(offset, size, &end)) {
        return std::unexpected(ElfError::Link{"image size overflow"});
      }
      // The narrowing cast is exact because the candidate was checked to be below 2^32.
      placed.push_back(PlacedSection{o, s, offset, size, static_cast<std::uint32_t>(*candidate)});
      image_length = end;
      cursor = *candidate + size;
    }
  }
  return image_length;
}

// Index of the placed section of every (object, section), or -1.
class PlacementIndex {
 public:
  // `first_` holds, for each object, the flat slot of its section 0. It has one entry more than
  // there are objects, so `first_[o + 1]` bounds object o's slots. `placed` is only viewed, not
  // copied, so it must outlive the index.
  PlacementIndex(std::span<const ObjectFile> objects, std::span<const PlacedSection> placed) : placed_(placed) {
    first_.reserve(objects.size() + 1);
    std::size_t total = 0;
    for (const ObjectFile& file : objects) {
      first_.push_back(total);
      total += file.section_count();
    }
    first_.push_back(total);
    slots_.assign(total, -1);
    for (std::size_t i = 0; i < placed.size(); ++i) {
      // Each placed section writes its position in `placed` into its slot. Every other slot keeps
      // -1.
      slots_[first_[placed[i].object_index] + placed[i].section_index] = static_cast<std::int64_t>(i);
    }
  }
  // Constant-time lookup that replaces a linear scan of `placed`. The object must be in range, and
  // the assert checks that the section is within that object's count.
  const PlacedSection* find(std::uint32_t object, std::uint32_t section) const {
    std::size_t const slot = first_[object] + section;
    assert(slot < first_[object + 1]);
    return slots_[slot] < 0 ? nullptr : &placed_[static_cast<std::size_t>(slots_[slot])];
  }

 private:
  std::span<const PlacedSection> placed_;
  std::vector<std::size_t> first_;
  std::vector<std::int64_t> slots_;
};

ElfError discarded() { return ElfError::Link{"symbol refers to discarded section"}; }

}  // namespace

// A linear scan that returns the first matching entry. An unplaced section gives the same error
// that a relocation against a discarded section gives in link().
std::expected<PlacedSection, ElfError> placement(std::span<const PlacedSection> placed, std::uint32_t object_index,
                                                 std::uint32_t section_index) {
  for (const PlacedSection& section : placed) {
    if (section.object_index == object_index && section.section_index == section_index) return section;
  }
  return std::unexpected(discarded());
}

// Depth-first walk over sections, starting from the definitions of the roots. Each root must be a
// global definition in a section, so a local, absolute or fixed-only name fails as "missing
// retained symbol". A section may be pushed several times, but it is expanded only once, on its
// first visit.
std::expected<std::unordered_set<SectionRef, SectionRefHash>, ElfError> reachable_sections(
    std::span<const ObjectFile> objects, const GlobalDefinitions& globals, std::span<const std::string> roots) {
  std::vector<SectionRef> work;
  for (const std::string& root : roots) {
    auto const found = globals.find(root);
    if (found == globals.end()) return std::unexpected(ElfError::Link{fmt::format("missing retained symbol {}", root)});
    work.push_back(found->second);
  }
  std::unordered_set<SectionRef, SectionRefHash> visited;
  while (!work.empty()) {
    SectionRef const ref = work.back();
    work.pop_back();
    if (!visited.insert(ref).second) continue;
    ObjectFile const& file = objects[ref.object_index];
    // Every relocation table that applies to this section is followed.
    for (const RelocationTable& table : file.relocations(ref.section_index)) {
      for (std::size_t r = 0; r < table.size(); ++r) {
        std::uint32_t const index = table[r].symbol;
        if (index == 0) continue;  // no symbol: an absolute target
        auto const symbol = file.symbol(index);
        if (!symbol) return std::unexpected(object_error(symbol.error()));
        // A symbol in a section, whether local, section symbol or global, leads to that section of
        // the same object.
        if (symbol->in_section()) {
          work.push_back(SectionRef{ref.object_index, symbol->section});
          continue;
        }
        auto const name = file.symbol_name(*symbol);
        if (!name) return std::unexpected(object_error(name.error()));
        // Any other symbol is matched by name against the global definitions. Names not found
        // there, such as fixed symbols, are ignored here; an unresolved undefined reference fails
        // later in link().
        if (auto const found = globals.find(*name); found != globals.end()) work.push_back(found->second);
      }
    }
  }
  return visited;
}

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options) {
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "linking tile image", {"objects", objects.size()},
               {"relocation_base", fmt::format("0x{:x}", options.relocation_base)},
               {"regions", regions_text(options.executable_regions)}, {"entry", options.entry_symbol});

  std::vector<ObjectFile> files;
  files.reserve(objects.size());
  // Each object is parsed in order, and the first parse failure aborts the link.
  for (const std::vector<std::uint8_t>& bytes : objects) {
    auto parsed = ObjectFile::parse(bytes);
    if (!parsed) return std::unexpected(object_error(parsed.error()));
    files.push_back(std::move(*parsed));
  }

  ZELVOR_TRY_ASSIGN(auto const globals, global_definitions(files));

  std::vector<std::string> roots;
  roots.reserve(options.root_symbols.size() + 1);
  // The entry is the first root, so an entry name with no global definition fails as "missing
  // retained symbol".
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.root_symbols.begin(), options.root_symbols.end());
  ZELVOR_TRY_ASSIGN(auto const retained, reachable_sections(files, globals, roots));
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "retained reachable sections", {"sections", retained.size()});

  std::vector<Region> regions = options.executable_regions;
  // With no regions given, one region runs from the relocation base to 0xFFFFFFFF.
  if (regions.empty()) regions.emplace_back(options.relocation_base, 0xFFFFFFFFu);
  // Regions are sorted by start, so the caller may list them in any order, and placement proceeds
  // from the lowest address.
  std::sort(regions.begin(), regions.end());
  for (const Region& region : regions) {
    // An empty or inverted region is rejected, such as [0x60000, 0x60000).
    if (region.first >= region.second) return std::unexpected(ElfError::Link{"invalid executable region"});
  }

  std::vector<PlacedSection> placed;
  ZELVOR_TRY_ASSIGN(auto const image_length, place_sections(files, retained, regions, placed));
  // Built after placement, because the index views the finished `placed` vector.
  PlacementIndex const index(files, placed);

  LinkedImage image;
  image.relocation_base = options.relocation_base;
  // Zero-filled, so alignment gaps and NOBITS sections read as zero without being copied.
  image.bytes.assign(image_length, 0);
  for (const PlacedSection& section : placed) {
    ObjectFile const& file = files[section.object_index];
    if (file.section(section.section_index).header.type == elf::sht_nobits) continue;
    auto const data = file.section_data(section.section_index);
    if (!data) return std::unexpected(object_error(data.error()));
    // The placed size must equal the length of the returned data. For a compressed section these
    // are the expanded bytes, e.g. 64 bytes for the zlib section in the tests.
    if (data->bytes().size() != section.size) return std::unexpected(ElfError::Link{"section data size mismatch"});
    std::copy(data->bytes().begin(), data->bytes().end(),
              image.bytes.begin() + static_cast<std::ptrdiff_t>(section.image_offset));
  }

  // Symbols. Undefined references resolve against global symbols and the fixed symbols only: a
  // local symbol belongs to its own object, so it never satisfies another object's reference, and
  // equal local names in several objects do not conflict. Locals are listed in the image's table
  // when their name is unambiguous (no global of that name, defined once).
  std::unordered_map<std::string_view, std::uint32_t> resolvable;
  std::map<std::string_view, std::pair<std::uint32_t, std::uint32_t>> locals;  // name: (address, definitions)
  for (std::uint32_t o = 0; o < files.size(); ++o) {
    ObjectFile const& file = files[o];
    for (std::uint32_t s = 1; s < file.symbol_count(); ++s) {
      auto const symbol = file.symbol(s);
      if (!symbol) return std::unexpected(object_error(symbol.error()));
      bool const absolute = internal::is_absolute_symbol(*symbol);
      // Undefined and reserved-index symbols are skipped unless they are absolute.
      if (!absolute && internal::undefined_or_reserved(*symbol)) continue;
      auto const name = file.symbol_name(*symbol);
      // Unnamed symbols, such as section symbols, never enter either table.
      if (!name || name->empty()) continue;
      std::uint32_t address = 0;
      bool const global = internal::is_global(*symbol);
      if (absolute) {
        // Absolute locals are neither listed nor resolvable. Relocations reach them directly
        // through the absolute branch further down.
        if (!global) continue;
        address = symbol->value;
      } else {
        if (!internal::is_definition(*symbol, *name)) continue;
        const PlacedSection* section = index.find(o, symbol->section);
        // A definition in a discarded section is dropped here. Other objects' references to it
        // then fail as "undefined symbol".
        if (section == nullptr) continue;
        if (__builtin_add_overflow(section->address, symbol->value, &address)) {
          return std::unexpected(ElfError::Link{"symbol address overflow"});
        }
      }
      if (global) {
        // This check also catches duplicates that global_definitions cannot see, namely two
        // absolute globals, or an absolute global and a defined global.
        if (!resolvable.emplace(*name, address).second) {
          return std::unexpected(ElfError::Link{fmt::format("duplicate symbol {}", *name)});
        }
      } else {
        // try_emplace keeps the first address and counts every definition of the name, so a count
        // above 1 marks it as ambiguous.
        auto [entry, inserted] = locals.try_emplace(*name, address, 0);
        entry->second.second += 1;
      }
    }
  }
  // Fixed symbols are applied last and overwrite any object's global of the same name. They are
  // also listed in the image's symbols.
  for (const auto& [name, value] : options.fixed_symbols) resolvable.insert_or_assign(name, value);
  for (const auto& [name, address] : resolvable) image.symbols.emplace(name, address);
  for (const auto& [name, entry] : locals) {
    // A local is listed only when it is defined once and no global or fixed symbol has its name.
    // For example, "loop" defined in two objects is left out.
    if (entry.second == 1 && !resolvable.contains(name)) image.symbols.emplace(name, entry.first);
  }
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "resolved linked symbols",
               {"symbols", zelvor::debug_string(image.symbols)});

  // Relocations, each confined to its own section.
  for (const PlacedSection& section : placed) {
    ObjectFile const& file = files[section.object_index];
    for (const RelocationTable& table : file.relocations(section.section_index)) {
      for (std::size_t r = 0; r < table.size(); ++r) {
        Relocation const relocation = table[r];
        // reachable_sections tolerates symbol 0, but applying such a relocation is an error.
        if (relocation.symbol == 0) return std::unexpected(ElfError::Link{"unsupported relocation target Absolute"});
        auto const symbol = file.symbol(relocation.symbol);
        if (!symbol) return std::unexpected(object_error(symbol.error()));
        std::uint64_t target = 0;
        // Undefined names resolve only through globals and fixed symbols, never through another
        // object's local.
        if (symbol->is_undefined()) {
          auto const name = file.symbol_name(*symbol);
          if (!name) return std::unexpected(object_error(name.error()));
          auto const found = resolvable.find(*name);
          if (found == resolvable.end())
            return std::unexpected(ElfError::Link{fmt::format("undefined symbol {}", *name)});
          target = found->second;
        } else if (internal::is_absolute_symbol(*symbol)) {
          target = symbol->value;
        } else if (symbol->in_section()) {
          // A section symbol refers to the relocating object's own section, which must have been
          // placed.
          const PlacedSection* defining = index.find(section.object_index, symbol->section);
          if (defining == nullptr) return std::unexpected(discarded());
          target = std::uint64_t{defining->address} + symbol->value;
        } else {
          return std::unexpected(ElfError::Link{"relocation symbol has no section"});
        }
        std::int64_t value = 0;
        // An absent addend counts as 0; the section bytes are not read for an implicit addend. For
        // example, symbol 4 with addend -8 gives -4, which is rejected just below.
        if (__builtin_add_overflow(static_cast<std::int64_t>(target), std::int64_t{relocation.addend.value_or(0)},
                                   &value)) {
          return std::unexpected(ElfError::Link{"relocation value overflow"});
        }
        if (value < 0) return std::unexpected(ElfError::Link{"negative relocation value"});
        std::uint64_t position = 0;
        // `position` is the field's offset in the whole image.
        if (__builtin_add_overflow(section.image_offset, std::uint64_t{relocation.offset}, &position)) {
          return std::unexpected(ElfError::Link{"relocation offset overflow"});
        }
        // apply_relocation bounds the field only by the whole image, so its errors come first; a
        // byte at the image end reports "unrepresentable". The error return means a partly patched
        // image is never handed back.
        ZELVOR_TRY(apply_relocation(image.bytes, position, relocation.type, static_cast<std::uint64_t>(value),
                                    options.relocation_base));
        // A field past its own section's end would patch the section placed after it.
        std::uint64_t const width = relocation_field_width(relocation.type);
        // Testing offset > size first keeps the subtraction from wrapping. For example, a word at
        // offset 14 of a 16-byte section fails because 4 > 2. Width 0 skips the check.
        if (width > 0 && (relocation.offset > section.size || width > section.size - relocation.offset)) {
          return std::unexpected(ElfError::Link{"relocation outside section"});
        }
      }
    }
  }

  // The entry must resolve to a placed global or a fixed symbol. An entry defined in an empty
  // section was never placed, so it fails here.
  auto const entry = resolvable.find(options.entry_symbol);
  if (entry == resolvable.end()) {
    return std::unexpected(ElfError::Link{fmt::format("missing entry symbol {}", options.entry_symbol)});
  }
  image.entry = entry->second;

  // Consecutive sections merge when both their address and image offset continue the last segment.
  // An alignment gap breaks the address run, and a region change breaks the address but not the
  // offset, so each of these starts a new segment.
  for (const PlacedSection& section : placed) {
    if (!image.segments.empty()) {
      LinkedSegment& last = image.segments.back();
      // The sum is cast to 32 bits so that the comparison is done in the same width as the stored
      // address.
      if (section.address == static_cast<std::uint32_t>(last.address + last.length) &&
          section.image_offset == last.image_offset + last.length) {
        last.length += section.size;
        continue;
      }
    }
    image.segments.push_back(LinkedSegment{section.image_offset, section.size, section.address});
  }
  ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "tile image linked", {"bytes", image.bytes.size()},
               {"symbols", image.symbols.size()}, {"entry", fmt::format("0x{:x}", image.entry)});
  return image;
}

}  // namespace txu_elf
