// Parsing of ELF32 little-endian files with bounds checks on every table and content range.
#include "txu_elf/object_file.hpp"

#include <algorithm>
#include <cassert>
#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <zlib.h>
#include <zstd.h>

#include "txu_elf/elf_format.hpp"
#include "zelvor/little_endian.hpp"

namespace txu_elf {
namespace {

using zelvor::little_endian::load_u16;
using zelvor::little_endian::load_u32;

// Whether [offset, offset + size) lies inside a file of file_size bytes (in 64 bits, no wrap).
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  // The first test keeps `file_size - offset` from wrapping below zero. For example, offset 100,
  // size 50 and file_size 120 fail because 50 > 20, while offset 120 and size 0 pass as an empty
  // range at the end.
  return offset <= file_size && size <= file_size - offset;
}

// Reads the ten 32-bit words of an ELF32 section header in their standard order at 4-byte steps
// from `at`. The caller must already have checked that the whole entry lies inside `bytes`.
SectionHeader load_section_header(std::span<const std::uint8_t> bytes, std::size_t at) {
  SectionHeader h;
  h.name = load_u32(bytes, at);
  h.type = load_u32(bytes, at + 4);
  h.flags = load_u32(bytes, at + 8);
  h.address = load_u32(bytes, at + 12);
  h.offset = load_u32(bytes, at + 16);
  h.size = load_u32(bytes, at + 20);
  h.link = load_u32(bytes, at + 24);
  h.info = load_u32(bytes, at + 28);
  h.alignment = load_u32(bytes, at + 32);
  h.entry_size = load_u32(bytes, at + 36);
  return h;
}

// Reads the eight 32-bit words of an ELF32 program header in standard order. As with section
// headers, the caller checks bounds first.
ProgramHeader load_program_header(std::span<const std::uint8_t> bytes, std::size_t at) {
  ProgramHeader h;
  h.type = load_u32(bytes, at);
  h.offset = load_u32(bytes, at + 4);
  h.virtual_address = load_u32(bytes, at + 8);
  h.physical_address = load_u32(bytes, at + 12);
  h.file_size = load_u32(bytes, at + 16);
  h.memory_size = load_u32(bytes, at + 20);
  h.flags = load_u32(bytes, at + 24);
  h.alignment = load_u32(bytes, at + 28);
  return h;
}

// The NUL-terminated string at `offset` of a string table's content.
std::expected<std::string_view, ReaderError> string_at(std::span<const std::uint8_t> table, std::uint32_t offset,
                                                       const char* what) {
  // An offset equal to the table size would point one past the end, so it is rejected along with
  // anything larger.
  if (offset >= table.size()) return std::unexpected(ReaderError::BadString{.what = what, .value = offset});
  auto const begin = table.begin() + offset;
  auto const end = std::find(begin, table.end(), std::uint8_t{0});
  // A string that runs to the end of the table without a NUL is an error instead of being cut
  // short.
  if (end == table.end()) return std::unexpected(ReaderError::BadString{.what = what, .value = offset});
  return std::string_view(reinterpret_cast<const char*>(table.data()) + offset, static_cast<std::size_t>(end - begin));
}

// Output grows on demand up to one byte past the declared size, so a corrupt declared size never
// causes a large allocation by itself and an over-long stream is detected.
class GrowingOutput {
 public:
  // The limit is one byte more than declared, so a stream that produces even one extra byte fills
  // the buffer and can be told apart from an exact fit.
  explicit GrowingOutput(std::uint32_t declared) : limit_(static_cast<std::size_t>(declared) + 1) {}
  // Makes room for more output; false when the limit is reached.
  bool grow() {
    if (buffer_.size() == limit_) return false;
    // Doubles with a 4096-byte floor and clamps to the limit. For declared 10000 (limit 10001),
    // sizes go 4096, 8192, 10001. For declared 0, the single step is to 1 byte.
    buffer_.resize(std::min(limit_, std::max<std::size_t>(buffer_.size() * 2, 4096)));
    return true;
  }
  std::vector<std::uint8_t>& buffer() { return buffer_; }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t> buffer_;
};

std::expected<std::vector<std::uint8_t>, std::string> inflate_zlib(std::span<const std::uint8_t> input,
                                                                   std::uint32_t declared) {
  // Zero-initialising leaves the zalloc, zfree and opaque fields null, which makes zlib use its
  // default allocator.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::unexpected("cannot start zlib decompression");
  // Declared after `stream`, so it is destroyed first and calls inflateEnd on every return path
  // while the stream still exists.
  std::unique_ptr<z_stream, int (*)(z_stream*)> const guard(&stream, inflateEnd);
  stream.next_in = const_cast<Bytef*>(input.data());
  stream.avail_in = static_cast<uInt>(input.size());
  GrowingOutput output(declared);
  std::size_t produced = 0;
  bool ended = false;
  while (!ended) {
    // The buffer only grows once all current space is filled. When the limit is already reached
    // the loop stops, and the size check below reports the overflow.
    if (produced == output.buffer().size() && !output.grow()) break;
    std::vector<std::uint8_t>& buffer = output.buffer();
    stream.next_out = buffer.data() + produced;
    stream.avail_out = static_cast<uInt>(buffer.size() - produced);
    int const rc = inflate(&stream, Z_NO_FLUSH);
    // Recomputed from avail_out because grow() may have resized the vector, so earlier pointers
    // into it are stale.
    produced = buffer.size() - stream.avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
      return std::unexpected("zlib data is truncated");
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected("zlib data is corrupt");
    }
  }
  // Rejects a stream that never reached its end marker because the limit stopped it, as well as
  // one that ended short of or past the declared size.
  if (!ended || produced != declared) {
    return std::unexpected(fmt::format("content does not expand to its declared size of {} bytes", declared));
  }
  // Trims unused growth space so the vector's size equals the decompressed length.
  output.buffer().resize(produced);
  return std::move(output.buffer());
}

std::expected<std::vector<std::uint8_t>, std::string> inflate_zstd(std::span<const std::uint8_t> input,
                                                                   std::uint32_t declared) {
  // The context is freed by ZSTD_freeDCtx on every return path.
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> const context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return std::unexpected("cannot start zstd decompression");
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  GrowingOutput output(declared);
  std::size_t produced = 0;
  // Starting at 1 makes the loop run at least once, so empty input is reported instead of passing
  // as zero bytes.
  std::size_t pending = 1;  // nonzero while a frame is unfinished
  // Decoding continues while input remains even after a frame finishes, so concatenated frames are
  // all expanded into one buffer.
  while (in.pos < in.size || pending != 0) {
    if (produced == output.buffer().size() && !output.grow()) break;
    std::vector<std::uint8_t>& buffer = output.buffer();
    ZSTD_outBuffer out{buffer.data(), buffer.size(), produced};
    // A return of 0 means a frame is complete and flushed. Other non-error values mean more work
    // is pending.
    pending = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(pending) != 0)
      return std::unexpected(fmt::format("zstd data is corrupt: {}", ZSTD_getErrorName(pending)));
    produced = out.pos;
    // If the decoder still wants more, all input is consumed, and output space is left over, no
    // further call can progress, so the data is cut short.
    if (pending != 0 && in.pos == in.size && out.pos < out.size) return std::unexpected("zstd data is truncated");
  }
  // Trailing input can remain only if the loop stopped at the growth limit, which the size check
  // would also catch.
  if (pending != 0 || in.pos < in.size || produced != declared) {
    return std::unexpected(fmt::format("content does not expand to its declared size of {} bytes", declared));
  }
  output.buffer().resize(produced);
  return std::move(output.buffer());
}

}  // namespace

bool Symbol::is_local() const { return binding() == elf::stb_local; }
bool Symbol::is_undefined() const { return shndx == elf::shn_undef; }
bool Symbol::is_absolute() const { return shndx == elf::shn_abs; }
bool Symbol::in_section() const {
  // Indices in the reserved range denote special meanings rather than sections. The extended
  // marker is counted because the real index is then stored in the extended index table.
  return shndx != elf::shn_undef && (shndx < elf::shn_loreserve || shndx == elf::shn_xindex);
}

// The count truncates toward zero. parse only builds tables whose size is a multiple of
// entry_size, and entry_size is never zero there.
RelocationTable::RelocationTable(std::uint32_t section, std::span<const std::uint8_t> entries, bool explicit_addends,
                                 std::uint32_t entry_size)
    : section_(section),
      entries_(entries),
      explicit_addends_(explicit_addends),
      entry_size_(entry_size),
      count_(entries.size() / entry_size) {}

Relocation RelocationTable::operator[](std::size_t index) const {
  assert(index < count_);
  // Uses the standard entry stride, not the header's entry_size field, which parse allows to be 0.
  std::size_t const at = index * entry_size_;
  Relocation relocation;
  relocation.offset = load_u32(entries_, at);
  std::uint32_t const info = load_u32(entries_, at + 4);
  // ELF32 packs the symbol index into the top 24 bits of r_info and the type into the low 8.
  relocation.symbol = info >> 8;
  relocation.type = info & 0xFF;
  // Only RELA entries carry a third word. For REL tables the addend keeps the Relocation default.
  if (explicit_addends_) relocation.addend = static_cast<std::int32_t>(load_u32(entries_, at + 8));
  return relocation;
}

std::expected<ObjectFile, ReaderError> ObjectFile::parse(std::span<const std::uint8_t> bytes) {
  std::uint64_t const file_size = bytes.size();
  // The magic is checked before anything else, so non-ELF input of any length gets NotElf rather
  // than a truncation error.
  if (bytes.size() < 4 || bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
    return std::unexpected(ReaderError::NotElf{});
  }
  // Class and encoding are checked as soon as their bytes exist, so a short file of the wrong kind
  // gets the more specific error.
  if (bytes.size() < 6)
    return std::unexpected(ReaderError::Truncated{
        .what = "file header", .offset = 0, .size = elf::file_header_size, .file_size = file_size});
  if (bytes[4] != elf::elfclass32) return std::unexpected(ReaderError::UnsupportedClass{.value = bytes[4]});
  if (bytes[5] != elf::elfdata2lsb) return std::unexpected(ReaderError::UnsupportedEncoding{.value = bytes[5]});
  if (bytes.size() < elf::file_header_size) {
    return std::unexpected(ReaderError::Truncated{
        .what = "file header", .offset = 0, .size = elf::file_header_size, .file_size = file_size});
  }

  ObjectFile file;
  file.bytes_ = bytes;
  FileHeader& h = file.header_;
  // Fixed ELF32 file header offsets. The header-size field at offset 40 is not read.
  h.type = load_u16(bytes, 16);
  h.machine = load_u16(bytes, 18);
  h.version = load_u32(bytes, 20);
  h.entry = load_u32(bytes, 24);
  h.program_header_offset = load_u32(bytes, 28);
  h.section_header_offset = load_u32(bytes, 32);
  h.flags = load_u32(bytes, 36);
  h.program_header_entry_size = load_u16(bytes, 42);
  h.program_header_count = load_u16(bytes, 44);
  h.section_header_entry_size = load_u16(bytes, 46);
  h.section_count = load_u16(bytes, 48);
  h.section_name_table = load_u16(bytes, 50);

  // Section headers; section 0 carries the real counts when they do not fit the file header.
  std::optional<SectionHeader> first;
  // An offset of 0 means the file has no section header table, and the count is then forced to 0
  // regardless of the header.
  if (h.section_header_offset != 0) {
    if (h.section_header_entry_size != elf::section_header_size) {
      return std::unexpected(ReaderError::BadEntrySize{.what = "section header", .value = h.section_header_entry_size});
    }
    // Only entry 0 is checked first, because it may hold the real section count needed to size the
    // full table check.
    if (!inside(h.section_header_offset, elf::section_header_size, file_size)) {
      return std::unexpected(ReaderError::Truncated{.what = "section header table",
                                                    .offset = h.section_header_offset,
                                                    .size = elf::section_header_size,
                                                    .file_size = file_size});
    }
    first = load_section_header(bytes, h.section_header_offset);
    // These mirror the ELF escape values: a count of 0, a name index of SHN_XINDEX, and 0xFFFF
    // program headers each take their real value from section 0's size, link and info.
    if (h.section_count == 0) h.section_count = first->size;
    if (h.section_name_table == elf::shn_xindex) h.section_name_table = first->link;
    if (h.program_header_count == 0xFFFF) h.program_header_count = first->info;
  } else {
    h.section_count = 0;
  }

  // Computed in 64 bits so a count up to 2^32-1 times the entry size cannot overflow.
  std::uint64_t const table_size = std::uint64_t{h.section_count} * elf::section_header_size;
  if (!inside(h.section_header_offset, table_size, file_size)) {
    return std::unexpected(ReaderError::Truncated{
        .what = "section header table", .offset = h.section_header_offset, .size = table_size, .file_size = file_size});
  }
  file.sections_.reserve(h.section_count);
  for (std::uint32_t index = 0; index < h.section_count; ++index) {
    Section section;
    section.header =
        load_section_header(bytes, h.section_header_offset + std::size_t{index} * elf::section_header_size);
    SectionHeader const& sh = section.header;
    // NOBITS and NULL sections occupy no file bytes, so their offset and size are not checked.
    // Every other section's content is proven inside the file here, and later subspan calls rely
    // on that.
    if (sh.type != elf::sht_nobits && sh.type != elf::sht_null && !inside(sh.offset, sh.size, file_size)) {
      return std::unexpected(ReaderError::Truncated{.what = fmt::format("content of section {}", index),
                                                    .offset = sh.offset,
                                                    .size = sh.size,
                                                    .file_size = file_size});
    }
    // The compression header sits at the start of the stored content. Reading it requires the size
    // check below.
    if ((sh.flags & elf::shf_compressed) != 0 && sh.type != elf::sht_nobits && sh.type != elf::sht_null) {
      if (sh.size < elf::compression_header_size) {
        return std::unexpected(
            ReaderError::Compression{.value = index, .what = "content is shorter than its compression header"});
      }
      CompressionHeader compression;
      // Fields are the ELF32 Chdr words at 0, 4 and 8: algorithm, uncompressed size and alignment.
      compression.type = load_u32(bytes, sh.offset);
      compression.size = load_u32(bytes, sh.offset + 4);
      compression.alignment = load_u32(bytes, sh.offset + 8);
      section.compression = compression;
    }
    file.sections_.push_back(section);
  }
  // Index 0 (SHN_UNDEF) is allowed even when there are no sections and means no name table.
  // section_name tests for it.
  if (h.section_name_table >= h.section_count && h.section_name_table != elf::shn_undef) {
    return std::unexpected(
        ReaderError::BadSectionIndex{.what = "the section name table index", .value = h.section_name_table});
  }

  // Program headers.
  if (h.program_header_count > 0) {
    // The entry size is checked only when there are program headers, so files without them may
    // leave it at any value.
    if (h.program_header_entry_size != elf::program_header_size) {
      return std::unexpected(ReaderError::BadEntrySize{.what = "program header", .value = h.program_header_entry_size});
    }
    std::uint64_t const size = std::uint64_t{h.program_header_count} * elf::program_header_size;
    if (!inside(h.program_header_offset, size, file_size)) {
      return std::unexpected(ReaderError::Truncated{
          .what = "program header table", .offset = h.program_header_offset, .size = size, .file_size = file_size});
    }
    file.program_headers_.reserve(h.program_header_count);
    for (std::uint32_t index = 0; index < h.program_header_count; ++index) {
      ProgramHeader const ph =
          load_program_header(bytes, h.program_header_offset + std::size_t{index} * elf::program_header_size);
      // Empty segments skip the range check. segment_data returns an empty span for them, so their
      // offset is never used.
      if (ph.file_size != 0 && !inside(ph.offset, ph.file_size, file_size)) {
        return std::unexpected(ReaderError::Truncated{.what = fmt::format("content of segment {}", index),
                                                      .offset = ph.offset,
                                                      .size = ph.file_size,
                                                      .file_size = file_size});
      }
      file.program_headers_.push_back(ph);
    }
  }

  // The symbol table and its extended section indices.
  for (std::uint32_t index = 0; index < h.section_count; ++index) {
    SectionHeader const& sh = file.sections_[index].header;
    // Only the first SHT_SYMTAB section is used. Any later one is skipped once symbol_table_ is
    // set.
    if (sh.type != elf::sht_symtab || file.symbol_table_) continue;
    // An entry size of 0 is accepted, and the standard symbol size is used as the stride
    // regardless.
    if (sh.entry_size != elf::symbol_size && sh.entry_size != 0) {
      return std::unexpected(ReaderError::BadEntrySize{.what = "symbol", .value = sh.entry_size});
    }
    if ((sh.flags & elf::shf_compressed) != 0) {
      return std::unexpected(ReaderError::Unsupported{.what = "compressed symbol table"});
    }
    // Validating the string table link here lets symbol_name index sections_ without checking it
    // again.
    if (sh.link >= h.section_count) {
      return std::unexpected(
          ReaderError::BadSectionIndex{.what = "the symbol table's string table link", .value = sh.link});
    }
    file.symbol_table_ = index;
    // A trailing partial entry is ignored because the division truncates.
    file.symbol_count_ = sh.size / elf::symbol_size;
  }
  for (std::uint32_t index = 0; index < h.section_count; ++index) {
    SectionHeader const& sh = file.sections_[index].header;
    // An extended index table counts only when it links to the chosen symbol table. If several do,
    // the last one in section order wins.
    if (sh.type == elf::sht_symtab_shndx && file.symbol_table_ && sh.link == *file.symbol_table_) {
      if ((sh.flags & elf::shf_compressed) != 0) {
        return std::unexpected(ReaderError::Unsupported{.what = "compressed extended section index table"});
      }
      file.extended_index_table_ = index;
    }
  }

  // Relocation tables, grouped by the section they apply to.
  for (std::uint32_t index = 0; index < h.section_count; ++index) {
    SectionHeader const& sh = file.sections_[index].header;
    if (sh.type != elf::sht_rel && sh.type != elf::sht_rela) continue;
    bool const rela = sh.type == elf::sht_rela;
    std::uint32_t const entry_size = rela ? elf::rela_size : elf::rel_size;
    // As with symbols, 0 is accepted for the entry size, and the standard size for REL or RELA is
    // the stride.
    if (sh.entry_size != entry_size && sh.entry_size != 0) {
      return std::unexpected(
          ReaderError::BadEntrySize{.what = rela ? "RELA relocation" : "REL relocation", .value = sh.entry_size});
    }
    // A size that is an exact multiple keeps every entry readable by RelocationTable::operator[].
    if (sh.size % entry_size != 0) {
      return std::unexpected(
          ReaderError::BadEntrySize{.what = rela ? "RELA relocation table" : "REL relocation table", .value = sh.size});
    }
    if ((sh.flags & elf::shf_compressed) != 0) {
      return std::unexpected(ReaderError::Unsupported{.what = "compressed relocation table"});
    }
    // info names the section the relocations apply to. It must be a valid index because it is used
    // to group tables and to index sections_ below.
    if (sh.info >= h.section_count) {
      return std::unexpected(
          ReaderError::BadSectionIndex{.what = fmt::format("relocation section {}", index), .value = sh.info});
    }
    // The link is only compared when a symbol table exists and the table is non-empty, so empty
    // relocation sections may link anywhere.
    if (file.symbol_table_ && sh.size > 0 && sh.link != *file.symbol_table_) {
      return std::unexpected(
          ReaderError::Unsupported{.what = fmt::format("relocation section {} uses another symbol table", index)});
    }
    // The content range was already proven inside the file in the section loop, since REL and RELA
    // are neither NOBITS nor NULL.
    file.relocation_tables_.emplace_back(index, bytes.subspan(sh.offset, sh.size), rela, entry_size);
  }
  // Stable sorting groups tables by target section while keeping their section order within each
  // group.
  std::stable_sort(file.relocation_tables_.begin(), file.relocation_tables_.end(),
                   [&file](const RelocationTable& a, const RelocationTable& b) {
                     return file.sections_[a.section()].header.info < file.sections_[b.section()].header.info;
                   });
  // first_table_[s] is the index of the first sorted table whose target is at least s, with one
  // extra slot so section s's tables are [first_table_[s], first_table_[s+1]). For targets 1, 1, 3
  // among four sections it becomes 0, 0, 2, 2, 3.
  file.first_table_.assign(std::size_t{h.section_count} + 1, 0);
  {
    std::size_t table = 0;
    for (std::uint32_t section = 0; section <= h.section_count; ++section) {
      // Both indices only move forward, so the fill is one pass over sections plus tables.
      while (table < file.relocation_tables_.size() &&
             file.sections_[file.relocation_tables_[table].section()].header.info < section) {
        ++table;
      }
      file.first_table_[section] = static_cast<std::uint32_t>(table);
    }
  }
  return file;
}

const Section& ObjectFile::section(std::uint32_t index) const {
  assert(index < sections_.size());
  return sections_[index];
}

std::expected<std::string_view, ReaderError> ObjectFile::section_name(std::uint32_t index) const {
  assert(index < sections_.size());
  // SHN_UNDEF here means the file declared no name table, which parse allowed.
  if (header_.section_name_table == elf::shn_undef) {
    return std::unexpected(ReaderError::Unsupported{.what = "file has no section name table"});
  }
  Section const& table = sections_[header_.section_name_table];
  // Names are only read from uncompressed stored content, since string_at works on the raw file
  // bytes.
  if (table.header.type == elf::sht_nobits || table.header.type == elf::sht_null || table.compression) {
    return std::unexpected(ReaderError::Unsupported{.what = "section name table without plain content"});
  }
  // The range lies inside the file because parse checked the content of every non-NOBITS, non-NULL
  // section.
  return string_at(bytes_.subspan(table.header.offset, table.header.size), sections_[index].header.name,
                   "section name");
}

std::expected<SectionData, ReaderError> ObjectFile::section_data(std::uint32_t index) const {
  assert(index < sections_.size());
  Section const& section = sections_[index];
  SectionHeader const& sh = section.header;
  // Sections without file content yield an empty view instead of an error.
  if (sh.type == elf::sht_nobits || sh.type == elf::sht_null) return SectionData(std::span<const std::uint8_t>());
  std::span<const std::uint8_t> const raw = bytes_.subspan(sh.offset, sh.size);
  // Uncompressed content is returned as a view into the parsed bytes, so the input buffer must
  // outlive the returned data.
  if (!section.compression) return SectionData(raw);
  // parse guaranteed the content is at least as long as the compression header, so this subspan
  // stays in range.
  std::span<const std::uint8_t> const payload = raw.subspan(elf::compression_header_size);
  std::expected<std::vector<std::uint8_t>, std::string> expanded;
  switch (section.compression->type) {
    case elf::elfcompress_zlib:
      expanded = inflate_zlib(payload, section.compression->size);
      break;
    case elf::elfcompress_zstd:
      expanded = inflate_zstd(payload, section.compression->size);
      break;
    default:
      return std::unexpected(ReaderError::Compression{
          .value = index, .what = fmt::format("unknown compression type {}", section.compression->type)});
  }
  // Decompression messages are wrapped with the section index so the caller can tell which section
  // failed.
  if (!expanded) return std::unexpected(ReaderError::Compression{.value = index, .what = expanded.error()});
  return SectionData(std::move(*expanded));
}

std::span<const std::uint8_t> ObjectFile::segment_data(const ProgramHeader& header) const {
  if (header.file_size == 0) return {};
  return bytes_.subspan(header.offset, header.file_size);
}

// Returns BadSymbolIndex both for an index past the table and for a file with no symbol table.
std::expected<Symbol, ReaderError> ObjectFile::symbol(std::uint32_t index) const {
  if (!symbol_table_ || index >= symbol_count_) {
    return std::unexpected(ReaderError::BadSymbolIndex{.value = index});
  }
  // The entry lies within the section's checked content because symbol_count_ counts only whole
  // entries.
  std::size_t const at = sections_[*symbol_table_].header.offset + std::size_t{index} * elf::symbol_size;
  Symbol symbol;
  symbol.name = load_u32(bytes_, at);
  symbol.value = load_u32(bytes_, at + 4);
  symbol.size = load_u32(bytes_, at + 8);
  // Fields follow the 16-byte ELF32 symbol layout: name, value, size, then info and other bytes,
  // then the 16-bit section index at 14.
  symbol.info = bytes_[at + 12];
  symbol.other = bytes_[at + 13];
  symbol.shndx = load_u16(bytes_, at + 14);
  // Defaults to the raw 16-bit index. It is replaced only when the extended marker says the real
  // index is elsewhere.
  symbol.section = symbol.shndx;
  if (symbol.shndx == elf::shn_xindex) {
    if (!extended_index_table_) {
      return std::unexpected(ReaderError::Unsupported{
          .what = fmt::format("symbol {} uses an extended section index without a table", index)});
    }
    SectionHeader const& table = sections_[*extended_index_table_].header;
    // The index table holds one 4-byte entry per symbol. The end is checked in 64 bits, for
    // example symbol 5 needs a table of at least 24 bytes.
    if (std::uint64_t{index} * 4 + 4 > table.size) {
      return std::unexpected(ReaderError::Unsupported{
          .what = fmt::format("symbol {} lies beyond the extended section index table", index)});
    }
    symbol.section = load_u32(bytes_, table.offset + std::size_t{index} * 4);
  }
  // Only real section references are range-checked. Reserved values such as an absolute index pass
  // through as they are.
  if (symbol.in_section() && symbol.section >= sections_.size()) {
    return std::unexpected(
        ReaderError::BadSectionIndex{.what = fmt::format("symbol {}", index), .value = symbol.section});
  }
  return symbol;
}

std::expected<std::string_view, ReaderError> ObjectFile::symbol_name(const Symbol& symbol) const {
  // Callers must only pass symbols from a file with a symbol table. parse has already validated
  // the string table link.
  assert(symbol_table_);
  Section const& table = sections_[sections_[*symbol_table_].header.link];
  if (table.header.type == elf::sht_nobits || table.header.type == elf::sht_null || table.compression) {
    return std::unexpected(ReaderError::Unsupported{.what = "symbol string table without plain content"});
  }
  return string_at(bytes_.subspan(table.header.offset, table.header.size), symbol.name, "symbol name");
}

std::span<const RelocationTable> ObjectFile::relocations(std::uint32_t section) const {
  // The section + 1 lookup relies on first_table_ having one entry more than there are sections.
  assert(section < sections_.size());
  return std::span<const RelocationTable>(relocation_tables_)
      .subspan(first_table_[section], first_table_[section + 1] - first_table_[section]);
}

}  // namespace txu_elf
