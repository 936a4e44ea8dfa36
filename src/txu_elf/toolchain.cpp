// Compilation of device sources with the vendor tools through the kernel cache.
#include "txu_elf/toolchain.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "txu_elf/child_process.hpp"
#include "txu_elf/internal/file_io.hpp"
#include "txu_elf/kernel_cache.hpp"
#include "txu_elf/sha256.hpp"
#include "zelvor/log.hpp"
#include "zelvor/read_file.hpp"
#include "zelvor/try.hpp"

namespace txu_elf {
namespace {

constexpr std::string_view log_target = "txu_elf";

struct CacheEntry {
  KernelArtifact artifact;
  KernelCacheRoot root;
};

std::expected<CacheEntry, ElfError> cache_entry(const Toolchain& toolchain, const std::filesystem::path& source,
                                                std::span<const std::string> extra_arguments) {
  auto const content = zelvor::read_file(source, internal::max_file_bytes);
  if (!content) return std::unexpected(ElfError::Read{content.error()});

  // The key covers the main source file only, not files it might include: device sources must
  // be self-contained, or an edit to an included file would be served a stale cached object.
  ZELVOR_TRY_ASSIGN(auto created, Sha256::create());
  Sha256& digest = created;
  auto const item = [&digest](std::string_view text) {
    digest.update(text);
    digest.update(std::string_view("\0", 1));
  };
  item("zelvor-kernel-cache-v1");
  item(toolchain.target);
  digest.update(*content);
  digest.update(std::string_view("\0", 1));
  if (adds_default_optimisation(extra_arguments)) item("-O2");
  for (const std::string& argument : extra_arguments) item(argument);
  ZELVOR_TRY(hash_tool_identity(digest, toolchain.compiler_path));
  ZELVOR_TRY(hash_tool_identity(digest, toolchain.object_tool_path));
  std::string const key = digest.finish_hex();

  ZELVOR_TRY_ASSIGN(auto root, kernel_cache_root());
  std::filesystem::path const directory = root.path / key;
  return CacheEntry{KernelArtifact{directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"},
                    std::move(root)};
}

bool regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Holds an exclusive advisory lock on an open lock file; closing the file releases it.
std::expected<internal::UniqueFd, ElfError> lock_exclusive(const std::filesystem::path& path) {
  internal::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(ElfError::Io{std::error_code(errno, std::generic_category())});
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(ElfError::Io{std::error_code(errno, std::generic_category())});
  }
  return fd;
}

// Where a tool's output is written before it is renamed into place.
std::filesystem::path partial_path(const std::filesystem::path& path) {
  std::filesystem::path partial = path;
  partial += ".partial";
  return partial;
}

// Runs a tool with its standard output going to a temporary file beside `output`, then renames
// that file over `output`: `output` exists only once the tool has succeeded.
std::expected<void, ElfError> run_to_file(const std::filesystem::path& program, std::vector<std::string> arguments,
                                          const std::filesystem::path& output, std::string_view tool_name) {
  std::filesystem::path const partial = partial_path(output);
  {
    auto file = internal::create_or_truncate(partial);
    if (!file) return std::unexpected(ElfError::Io{file.error()});
    ZELVOR_TRY(run(ChildCommand{program, std::move(arguments), file->get()}, tool_name));
  }
  if (::rename(partial.c_str(), output.c_str()) != 0)
    return std::unexpected(ElfError::Io{std::error_code(errno, std::generic_category())});
  return {};
}

// An entry is complete exactly when its metadata file exists and holds one JSON document, since
// the metadata is renamed into place last, and its object passes inspection.
bool complete_entry(const KernelArtifact& artifact) {
  if (!regular_file(artifact.object_path) || !regular_file(artifact.program_path)) return false;
  auto const metadata = zelvor::read_file(artifact.metadata_path, internal::max_file_bytes);
  if (!metadata || !nlohmann::json::accept(metadata->begin(), metadata->end())) return false;
  return artifact.inspect().has_value();
}

}  // namespace

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto const bytes = zelvor::read_file(object_path, internal::max_file_bytes);
  if (!bytes) return std::unexpected(ElfError::Read{bytes.error()});
  return inspect_object(*bytes);
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk_root) {
  return Toolchain{sdk_root / "bin" / "quarnc", sdk_root / "bin" / "quarn-objdump", "txu21"};
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> extra_arguments) const {
  ZELVOR_TRY_ASSIGN(auto entry, cache_entry(*this, source, extra_arguments));
  return std::move(entry.artifact);
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source, std::string_view name,
                                                           std::span<const std::string> extra_arguments) const {
  ZELVOR_TRY_ASSIGN(auto entry, cache_entry(*this, source, extra_arguments));
  KernelArtifact const& artifact = entry.artifact;

  if (entry.root.shared_temporary) {
    ZELVOR_TRY(prepare_private_directory(entry.root.path, ::geteuid()));
  }
  std::error_code error;
  std::filesystem::create_directories(artifact.program_path.parent_path(), error);
  if (error) return std::unexpected(ElfError::Io{error});

  std::filesystem::path lock_path = artifact.program_path;
  lock_path.replace_extension("lock");
  ZELVOR_TRY_ASSIGN(auto const lock, lock_exclusive(lock_path));

  if (complete_entry(artifact)) {
    ZELVOR_EVENT(zelvor::log::Level::Debug, log_target, "using cached kernel artifact", {"source", source.string()},
                 {"name", name});
    return artifact;
  }

  ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "compiling kernel", {"source", source.string()}, {"name", name},
               {"target", target});
  std::vector<std::string> arguments = {"--target", target};
  if (adds_default_optimisation(extra_arguments)) arguments.emplace_back("-O2");
  arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
  arguments.push_back(source.string());
  arguments.emplace_back("-o");
  arguments.push_back(artifact.program_path.string());
  // A failed step must not leave files that a later lookup takes for a complete entry.
  auto discard = [&artifact](ElfError failure) -> std::expected<KernelArtifact, ElfError> {
    std::error_code ignored;
    for (const std::filesystem::path& path : {artifact.metadata_path, artifact.object_path}) {
      std::filesystem::remove(path, ignored);
      std::filesystem::remove(partial_path(path), ignored);
    }
    return std::unexpected(std::move(failure));
  };
  // The entry stops counting as complete before any of its files is rewritten, so a process killed
  // during the rebuild leaves an entry that the next lookup rebuilds.
  if (std::filesystem::remove(artifact.metadata_path, error); error) return std::unexpected(ElfError::Io{error});
  if (auto ran = run(ChildCommand{compiler_path, std::move(arguments), -1}, "quarnc"); !ran)
    return discard(ran.error());
  if (auto ran = run_to_file(object_tool_path, {"extract", target, artifact.program_path.string()},
                             artifact.object_path, "quarn-objdump extract");
      !ran) {
    return discard(ran.error());
  }
  if (auto ran = run_to_file(object_tool_path, {"metadata", target, artifact.program_path.string()},
                             artifact.metadata_path, "quarn-objdump metadata");
      !ran) {
    return discard(ran.error());
  }
  if (auto inspected = artifact.inspect(); !inspected) return discard(inspected.error());
  ZELVOR_EVENT(zelvor::log::Level::Info, log_target, "kernel artifact created",
               {"object", artifact.object_path.string()}, {"metadata", artifact.metadata_path.string()});
  return artifact;
}

}  // namespace txu_elf
