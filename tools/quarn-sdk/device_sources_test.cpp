// The project's device sources compiled with the stand-in SDK through the kernel cache, and the
// runtime linked with them as the package build links every tile image.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_io.hpp"
#include "test_support.hpp"
#include "txu_codegen/kernel/build/kernel_build_plan.hpp"
#include "txu_elf/elf_format.hpp"
#include "txu_elf/linker.hpp"
#include "txu_elf/object_file.hpp"
#include "txu_elf/toolchain.hpp"
#include "zelvor/log.hpp"

namespace quarn_sdk {
namespace {

using ::testing::ElementsAreArray;
using txu_codegen::kernel::build::KernelBuildPlan;
using txu_codegen::kernel::build::KernelCompilation;
using txu_codegen::kernel::specialization::GemmGroup;
using txu_codegen::kernel::specialization::KernelInventory;
using txu_codegen::kernel::specialization::KernelSpecialization;
using txu_codegen::kernel::specialization::RearrangeTarget;
using txu_codegen::kernel::specialization::UnpackSource;
using txu_codegen::mid::layout::Precision;
using txu_codegen::mid::operators::GemmWeightLoad;

// The routines and data of the runtime, ascending.
std::vector<std::string> const runtime_symbols = {
    "zelvor_copy_strided_u64",        "zelvor_copy_u64",          "zelvor_fill_zero_u64",
    "zelvor_static_assert_equal_u32", "zelvor_static_complete",   "zelvor_static_completed",
    "zelvor_static_copy_u16",         "zelvor_static_copy_u32",   "zelvor_static_host_run",
    "zelvor_static_patch_row",        "zelvor_static_patch_word", "zelvor_static_repeat_call",
    "zelvor_static_sample_cycle",     "zelvor_static_start",      "zelvor_static_worker_barrier",
    "zelvor_static_worker_delay",
};

// The six per-tile values the package build fixes, ascending.
std::vector<std::string> const fixed_symbol_names = {
    "zelvor_static_completion", "zelvor_static_host_staging",      "zelvor_static_prng_seed",
    "zelvor_static_program",    "zelvor_static_worker_stack_base", "zelvor_static_worker_sync_context",
};

// Per-tile values the link fixes. Only the sync context and the seed depend on the tile, as tile *
// 8 and tile * 8 + 8, so tile 1471 gets 11768 and 11776. The other four addresses are the same for
// every tile.
std::map<std::string, std::uint32_t> fixed_symbols(std::uint32_t tile) {
  return {{"zelvor_static_worker_sync_context", tile * 8}, {"zelvor_static_worker_stack_base", 0x580E0},
          {"zelvor_static_prng_seed", tile * 8 + 8},       {"zelvor_static_program", 0x60000},
          {"zelvor_static_completion", 0x58000},           {"zelvor_static_host_staging", 0x50180}};
}

// Each test runs with the kernel cache pointed into its own scratch directory. TearDown puts the
// earlier setting back, so later tests and the process environment see it unchanged.
class DeviceSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // The earlier value is kept only when the variable was set; an unset variable is unset again
    // in TearDown rather than set to an empty string.
    const char* previous = std::getenv("TXU_KERNEL_CACHE");
    if (previous != nullptr) saved_cache_ = previous;
    ::setenv("TXU_KERNEL_CACHE", (scratch_.path() / "cache").c_str(), 1);
  }
  void TearDown() override {
    if (saved_cache_) {
      ::setenv("TXU_KERNEL_CACHE", saved_cache_->c_str(), 1);
    } else {
      ::unsetenv("TXU_KERNEL_CACHE");
    }
  }

  txu_elf::Toolchain toolchain_ = txu_elf::Toolchain::from_sdk(testing::sdk_root());
  testing::ScratchDirectory scratch_;
  // Empty when TXU_KERNEL_CACHE was unset before the test.
  std::optional<std::string> saved_cache_;
};

TEST_F(DeviceSources, RuntimeDefinesEveryRoutineAndLinksPerTile) {
  // The runtime compiles with no defines, and its object alone is linked twice below.
  auto const artifact = toolchain_.compile(testing::device_directory() / "static_runtime.S", "static_runtime", {});
  ASSERT_TRUE(artifact) << artifact.error().message();
  auto const summary = artifact->inspect().value();
  // Both lists are ascending, so ElementsAreArray checks the exact set and also that the summary
  // lists it sorted.
  EXPECT_THAT(summary.defined_symbols, ElementsAreArray(runtime_symbols));
  // The runtime leaves exactly the six per-tile values undefined, so each of them must come from
  // the link's fixed symbols.
  EXPECT_THAT(summary.undefined_symbols, ElementsAreArray(fixed_symbol_names));
  auto const object = read_file(artifact->object_path).value();

  std::vector<txu_elf::LinkedImage> images;
  for (std::uint32_t tile : {0u, 1471u}) {
    // The same regions, entry and relocation base as the full link in the next test. Only the
    // fixed symbols change between the two tiles.
    txu_elf::LinkOptions options{.executable_regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                                 .entry_symbol = "zelvor_static_start",
                                 .root_symbols = runtime_symbols,
                                 .fixed_symbols = fixed_symbols(tile),
                                 .relocation_base = 0x4C000};
    std::vector<std::vector<std::uint8_t>> const objects{object};
    auto image = txu_elf::link(objects, options);
    ASSERT_TRUE(image) << image.error().message();
    images.push_back(std::move(*image));
  }
  // Each segment's address, length and image offset must not depend on the tile, so one layout
  // serves every tile image; the tile values differ only inside the bytes.
  EXPECT_EQ(images[0].segments, images[1].segments);
  for (const std::string& name : runtime_symbols) {
    EXPECT_TRUE(images[1].symbols.contains(name)) << name;
    EXPECT_EQ(images[0].symbols.at(name), images[1].symbols.at(name)) << name;
  }
  // The image entry is the address the start routine was linked at.
  EXPECT_EQ(images[0].entry, images[0].symbols.at("zelvor_static_start"));
}

// An inventory that reaches every family and every case of the build plan.
KernelInventory every_case() {
  KernelInventory inventory;
  // Each key is one GEMM group, with the row counts listed for it.
  inventory.gemm_rows[GemmGroup{Precision::f16(), GemmWeightLoad::Standard, 64, 64}] = {8, 16, 24};
  inventory.gemm_rows[GemmGroup{Precision::f16(), GemmWeightLoad::Interleaved, 64, 32}] = {16, 48};
  inventory.gemm_rows[GemmGroup{Precision::f32(), GemmWeightLoad::Standard, 64, 64}] = {8};
  inventory.gemm_rows[GemmGroup{Precision::f8f143(-2), GemmWeightLoad::Standard, 64, 64}] = {8};
  inventory.uses_gelu = true;
  inventory.uses_reduction_sum = true;
  inventory.unpacks.insert({UnpackSource::AmpOutput, 16, 16, 16, 16});
  inventory.unpacks.insert({UnpackSource::AmpTransposedLeft, 10, 16, 24, 32});
  inventory.rearrangements.insert({RearrangeTarget::amp_left(), 40, 64, 12, 16});
  inventory.rearrangements.insert({RearrangeTarget::amp_left(), 40, 64, 13, 16});
  inventory.rearrangements.insert({RearrangeTarget::amp_transposed_right(), 64, 64, 16, 16});
  inventory.rearrangements.insert({RearrangeTarget::amp_transposed_right(), 0, 64, 0, 16});
  inventory.rearrangements.insert({RearrangeTarget::block_major(64, 16), 0, 64, 0, 32});
  inventory.rearrangements.insert({RearrangeTarget::block_major(64, 16), 64, 64, 64, 64});
  inventory.rearrangements.insert({RearrangeTarget::block_major(16, 16), 16, 16, 16, 16});
  inventory.flash_attention_shapes.insert({8, 128, 256, 64, 64, 0x3E000000});
  inventory.flash_attention_shapes.insert({1, 16, 16, 16, 32, 0x3F800000});
  inventory.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 128, 128, 4});
  inventory.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 100, 128, 4});
  inventory.attention_kernels.insert(KernelSpecialization::AttentionSoftmax{64, 100, 128, 8});
  inventory.attention_kernels.insert(KernelSpecialization::AttentionMerge{64, 64, 128, 4});
  inventory.attention_kernels.insert(KernelSpecialization::AttentionMerge{64, 64, 128, 12});
  return inventory;
}

// The tasklet entry a compilation defines besides its listed symbols, from its vertex define.
std::optional<std::string> tasklet_entry(const KernelCompilation& compilation) {
  // The first -D argument that contains "_VERTEX_NAME=" anywhere decides. 13 is the length of that
  // marker, so "-DX_VERTEX_NAME=v" yields "__runTasklet_v".
  for (const std::string& argument : compilation.arguments) {
    std::size_t const at = argument.find("_VERTEX_NAME=");
    if (argument.starts_with("-D") && at != std::string::npos) return "__runTasklet_" + argument.substr(at + 13);
  }
  return std::nullopt;
}

std::optional<std::string> wrapped_tasklet(const KernelCompilation& compilation) {
  for (const std::string& argument : compilation.arguments) {
    // 24 is the length of "-DWORKER_TASKLET_SYMBOL=", so the rest of the argument is the tasklet
    // symbol the wrapper refers to.
    if (argument.starts_with("-DWORKER_TASKLET_SYMBOL=")) return argument.substr(24);
  }
  return std::nullopt;
}

// Global definitions of an object, sorted.
std::vector<std::string> global_definitions(std::span<const std::uint8_t> object) {
  auto const file = txu_elf::ObjectFile::parse(object).value();
  std::vector<std::string> names;
  // Index 0 of an ELF symbol table is the null symbol, so the scan starts at 1.
  for (std::uint32_t i = 1; i < file.symbol_count(); ++i) {
    auto const symbol = file.symbol(i).value();
    // Requiring a section leaves out undefined references, such as a wrapper's reference to its
    // tasklet.
    if (symbol.binding() == txu_elf::elf::stb_global && symbol.in_section()) {
      names.emplace_back(file.symbol_name(symbol).value());
    }
  }
  // Sorted so the result compares equal to the sorted expected list whatever the symbol table
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

// The checks that need readelf are skipped when none of these paths exists.
std::optional<std::filesystem::path> find_readelf() {
  for (const char* candidate : {"/usr/bin/readelf", "/bin/readelf", "/usr/local/bin/readelf"}) {
    if (std::filesystem::exists(candidate)) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

// The word at tile address `address` of a linked image.
std::uint32_t image_word(const txu_elf::LinkedImage& image, std::uint32_t address) {
  for (const txu_elf::LinkedSegment& segment : image.segments) {
    // The whole four-byte word must lie inside one segment; a word that crosses a segment end is
    // reported as outside the image.
    if (address >= segment.address && address + 4 <= segment.address + segment.length) {
      // Tile addresses map to image bytes through the segment's offset. A segment at 0x5C000 with
      // image offset 0x100 puts address 0x5C010 at byte 0x110.
      std::uint64_t const at = segment.image_offset + (address - segment.address);
      // Assembled little-endian, with the lowest address in the low byte.
      return static_cast<std::uint32_t>(image.bytes[at]) | (static_cast<std::uint32_t>(image.bytes[at + 1]) << 8) |
             (static_cast<std::uint32_t>(image.bytes[at + 2]) << 16) |
             (static_cast<std::uint32_t>(image.bytes[at + 3]) << 24);
    }
  }
  // Records a non-fatal failure and returns 0, so the caller's comparison fails too instead of
  // reading past the image.
  ADD_FAILURE() << "address 0x" << std::hex << address << " is outside the image";
  return 0;
}

// The address of the first data word of the routine `name` at `address`: after the trap word,
// the padded name and the return word.
std::uint32_t first_data_word(const std::string& name, std::uint32_t address) {
  // The name is padded up to a whole word. "zelvor_static_start" has 19 characters, padded to 20,
  // so its first data word is address + 4 + 20 + 4 = address + 28. A name whose length is a
  // multiple of four gets no padding.
  return address + 4 + static_cast<std::uint32_t>((name.size() + 3) / 4 * 4) + 4;
}

TEST_F(DeviceSources, EveryPlannedCompilationBuildsCachesAndLinks) {
  auto const plan = KernelBuildPlan::from_inventory(every_case());
  ASSERT_TRUE(plan);
  std::set<std::string> sources;
  // A set, so a source compiled more than once is listed once, and in sorted order for the
  // comparison.
  for (const KernelCompilation& compilation : plan->compilations) sources.insert(compilation.source);
  // The inventory must reach every one of these fourteen sources, no more and no fewer.
  EXPECT_THAT(sources,
              ElementsAreArray({"attention_softmax_f16.cpp", "attention_stages_f16.S", "flash_attention_online_f16.cpp",
                                "gelu_f16.S", "gemm_f16_amp.S", "gemm_f32_64_amp.S", "rearrange_amp_left_f16.S",
                                "rearrange_block_major_f16.S", "rearrange_f16.cpp", "rearrange_transposed_right_f16.S",
                                "reduce_add_f16.S", "unpack_amp_f16.cpp", "worker_call.S", "worker_support.S"}));
  std::optional<std::filesystem::path> const readelf = find_readelf();

  std::vector<txu_elf::KernelArtifact> artifacts;
  std::vector<std::vector<std::uint8_t>> objects;
  // The runtime's object goes first into objects but not into artifacts. That keeps artifacts[i]
  // paired with plan->compilations[i] for the cache pass.
  auto const runtime = toolchain_.compile(testing::device_directory() / "static_runtime.S", "static_runtime", {});
  ASSERT_TRUE(runtime) << runtime.error().message();
  objects.push_back(read_file(runtime->object_path).value());
  std::vector<std::string> tasklets;
  for (const KernelCompilation& compilation : plan->compilations) {
    auto artifact =
        toolchain_.compile(testing::device_directory() / compilation.source, compilation.name, compilation.arguments);
    ASSERT_TRUE(artifact) << compilation.name << ": " << artifact.error().message();
    auto const summary = artifact->inspect();
    ASSERT_TRUE(summary) << compilation.name;
    std::vector<std::uint8_t> object = read_file(artifact->object_path).value();

    // Exactly the listed symbols are global definitions, plus a tasklet's entry.
    std::vector<std::string> expected = compilation.symbols;
    // Tasklet entries are remembered so the link check can confirm later that each one is in the
    // image.
    if (std::optional<std::string> entry = tasklet_entry(compilation)) {
      expected.push_back(*entry);
      tasklets.push_back(*entry);
    }
    std::sort(expected.begin(), expected.end());
    // The object's own symbol table and the toolchain's summary must both agree with the plan.
    EXPECT_EQ(global_definitions(object), expected) << compilation.name;
    EXPECT_EQ(summary->defined_symbols, expected) << compilation.name;
    // Only a wrapper refers to another symbol: its tasklet, through a 32-bit relocation.
    if (std::optional<std::string> tasklet = wrapped_tasklet(compilation)) {
      EXPECT_THAT(summary->undefined_symbols, ElementsAreArray({*tasklet})) << compilation.name;
      EXPECT_THAT(summary->relocation_types, ElementsAreArray({4u})) << compilation.name;
    } else {
      EXPECT_TRUE(summary->undefined_symbols.empty()) << compilation.name;
    }
    if (readelf) {
      // -W keeps lines unwrapped, so the regular expression sees each symbol row whole. -h, -S, -s
      // and -r list the header, sections, symbols and relocations.
      auto const listed = testing::run_process(*readelf, {"-W", "-h", "-S", "-s", "-r", artifact->object_path.string()},
                                               scratch_.path());
      EXPECT_EQ(listed.exit_code, 0) << compilation.name;
      EXPECT_EQ(listed.standard_error, "") << compilation.name;
      for (const std::string& symbol : compilation.symbols) {
        // A number in the section column, rather than UND, means the symbol is defined. The \b
        // stops a name from matching as the prefix of a longer one.
        EXPECT_THAT(listed.standard_output, ::testing::ContainsRegex("GLOBAL +DEFAULT +[0-9]+ " + symbol + "\\b"))
            << compilation.name;
      }
    }
    // Moved only after every check has used the artifact and its object bytes.
    artifacts.push_back(std::move(*artifact));
    objects.push_back(std::move(object));
  }

  // A second pass takes every compilation from the cache.
  {
    // The capture collects the txu_elf events this filter admits. Every captured event must be the
    // cache-hit message, so a recompilation or any other message in this pass fails the test.
    zelvor::log::Capture capture("txu_elf=debug");
    for (std::size_t i = 0; i < plan->compilations.size(); ++i) {
      const KernelCompilation& compilation = plan->compilations[i];
      auto const again =
          toolchain_.compile(testing::device_directory() / compilation.source, compilation.name, compilation.arguments);
      ASSERT_TRUE(again);
      // A hit gives back the object path the first pass produced for the same compilation.
      EXPECT_EQ(again->object_path, artifacts[i].object_path);
    }
    std::size_t hits = 0;
    for (const zelvor::log::CapturedEvent& event : capture.events()) {
      EXPECT_EQ(event.message, "using cached kernel artifact");
      hits += event.message == "using cached kernel artifact" ? 1 : 0;
    }
    // Exactly one hit per compilation.
    EXPECT_EQ(hits, plan->compilations.size());
  }

  // The runtime links with every kernel for the first and the last tile with one layout.
  std::vector<std::string> roots = runtime_symbols;
  // Symbols the plan retains are added as roots, so the linker keeps them alongside the runtime's
  // routines and data.
  std::vector<std::string> const retained = plan->retained_symbols();
  roots.insert(roots.end(), retained.begin(), retained.end());
  std::vector<txu_elf::LinkedImage> images;
  for (std::uint32_t tile : {0u, 1471u}) {
    txu_elf::LinkOptions options{.executable_regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                                 .entry_symbol = "zelvor_static_start",
                                 .root_symbols = roots,
                                 .fixed_symbols = fixed_symbols(tile),
                                 .relocation_base = 0x4C000};
    auto image = txu_elf::link(objects, options);
    ASSERT_TRUE(image) << image.error().message();
    images.push_back(std::move(*image));
  }
  EXPECT_EQ(images[0].segments, images[1].segments);
  std::vector<std::string> names = roots;
  // Tasklet entries are checked too, even though they are not passed as roots.
  names.insert(names.end(), tasklets.begin(), tasklets.end());
  for (const std::string& name : names) {
    // ASSERT rather than EXPECT, because at() below throws on a missing name.
    ASSERT_TRUE(images[0].symbols.contains(name)) << name;
    ASSERT_TRUE(images[1].symbols.contains(name)) << name;
    EXPECT_EQ(images[0].symbols.at(name), images[1].symbols.at(name)) << name;
  }

  // Every routine in the image opens with its trap word and name and returns through the link
  // register of its calling convention.
  std::map<std::string, std::uint32_t> const links = {{"zelvor_static_worker_barrier", 7},
                                                      {"zelvor_static_patch_row", 9},
                                                      {"zelvor_static_patch_word", 9},
                                                      {"zelvor_static_host_run", 9},
                                                      {"zelvor_static_repeat_call", 9}};
  for (const std::string& name : names) {
    // zelvor_static_completed is skipped here; it is checked only as the target of the complete
    // routine's data word below.
    if (name == "zelvor_static_completed") continue;
    std::uint32_t const address = images[1].symbols.at(name);
    // The header word is 0x0E000000 plus the name length, so "zelvor_static_start" (19 characters)
    // must open with 0x0E000013.
    EXPECT_EQ(image_word(images[1], address), 0x0E000000u + name.size()) << name;
    std::string stored;
    // Reads the name's words back, taking each word's bytes low byte first.
    for (std::uint32_t i = 0; i < name.size(); i += 4) {
      std::uint32_t const word = image_word(images[1], address + 4 + i);
      for (std::uint32_t b = 0; b < 4; ++b) stored.push_back(static_cast<char>(word >> (8 * b)));
    }
    EXPECT_EQ(stored.substr(0, name.size()), name);
    // Every padding byte after the name, up to the word boundary, must be zero.
    EXPECT_EQ(stored.find_first_not_of('\0', name.size()), std::string::npos) << name;
    auto const link = links.find(name);
    // The link register number sits at bit 20 of the return word, and routines missing from the
    // map use 10. So zelvor_static_worker_barrier expects 0x43700000 and an unlisted routine
    // expects 0x43A00000.
    std::uint32_t const expected_return = 0x43000000u | ((link == links.end() ? 10u : link->second) << 20);
    // The return word is the last word before the first data word.
    EXPECT_EQ(image_word(images[1], first_data_word(name, address) - 4), expected_return) << name;
  }

  // Both tile images are checked, since each link applies the relocations again.
  for (const txu_elf::LinkedImage& image : images) {
    // Each wrapper's data word holds its tasklet's address.
    for (const KernelCompilation& compilation : plan->compilations) {
      std::optional<std::string> const tasklet = wrapped_tasklet(compilation);
      if (!tasklet) continue;
      // A wrapper compilation's first listed symbol is taken as the wrapper routine.
      const std::string& wrapper = compilation.symbols.front();
      // The wrapper's 32-bit relocation must have resolved to the linked address of its tasklet.
      EXPECT_EQ(image_word(image, first_data_word(wrapper, image.symbols.at(wrapper))), image.symbols.at(*tasklet))
          << wrapper;
    }
    std::uint32_t const complete = image.symbols.at("zelvor_static_complete");
    // The complete routine's data word must hold the address of zelvor_static_completed.
    EXPECT_EQ(image_word(image, first_data_word("zelvor_static_complete", complete)),
              image.symbols.at("zelvor_static_completed"));
  }
  // The start routine's data words carry each tile's own fixed values, in the contract's order.
  std::uint32_t const start = images[1].symbols.at("zelvor_static_start");
  // The six words follow the start routine's header in this order: program, completion, host
  // staging, stack base, sync context and seed.
  std::uint32_t const data = first_data_word("zelvor_static_start", start);
  std::vector<std::uint32_t> words;
  for (std::uint32_t i = 0; i < 6; ++i) words.push_back(image_word(images[1], data + 4 * i));
  // For tile 1471 the last two words are 1471 * 8 = 11768 and 11776, the tile-dependent values
  // from fixed_symbols.
  EXPECT_THAT(words, ElementsAreArray({0x60000u, 0x58000u, 0x50180u, 0x580E0u, 1471u * 8, 1471u * 8 + 8}));
  // Word four is the sync context, which is 0 * 8 = 0 for tile 0, so the same address holds
  // different per-tile values in the two images.
  EXPECT_EQ(image_word(images[0], data + 16), 0u);
}

}  // namespace
}  // namespace quarn_sdk
