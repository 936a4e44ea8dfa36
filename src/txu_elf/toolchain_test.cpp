/*
 * Tests Toolchain and the kernel cache against a fake SDK made of shell scripts that log their
 * arguments and runs into the scratch directory, and that fail, stall or kill themselves when a
 * switch file is present there. By default each FakeSdk test points TXU_KERNEL_CACHE into its own
 * scratch directory, so it starts with an empty cache and the environment is restored afterwards.
 * Tests drive compile() and cached_artifact(), then read the logs to count compiler runs and check
 * command lines. They also damage entry files to check that incomplete entries are rebuilt. Other
 * tests cover how the cache root is chosen from the environment and the checks on a temporary
 * root.
 */
#include "txu_elf/toolchain.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <fmt/core.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "txu_elf/kernel_cache.hpp"
#include "txu_elf/object_writer.hpp"
#include "txu_elf/testing/scratch.hpp"
#include "zelvor/log.hpp"

namespace txu_elf {
namespace {

using ::testing::ElementsAre;
using txu_elf::testing::read_text;
using txu_elf::testing::ScopedEnvironment;
using txu_elf::testing::ScratchDirectory;
using txu_elf::testing::write_file;
using txu_elf::testing::write_script;

// A minimal relocatable object: one 16-byte executable, allocated section and a function symbol in
// it. Passing another machine value gives an object that the toolchain's inspection rejects.
std::vector<std::uint8_t> fixture_object(std::uint16_t machine = elf::em_tessel) {
  ObjectWriter writer(machine);
  std::uint32_t const text = writer.add_section({.name = ".text.zelvor_kernel",
                                                 .flags = elf::shf_alloc | elf::shf_execinstr,
                                                 .alignment = 4,
                                                 .data = std::vector<std::uint8_t>(16, 0x11)});
  writer.add_symbol({.name = "zelvor_kernel", .type = elf::stt_func, .section = static_cast<std::uint16_t>(text)});
  return writer.finish().value();
}

// Splits on newlines without a trailing empty element: "a\nb\n" and "a\nb" both give {"a", "b"},
// "a\n\nb" keeps its empty middle line, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t const end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A fake SDK whose compiler records its arguments and runs, optionally waits or fails, and copies
// a fixture object; the object tool passes the program file through or writes fixed metadata.
class FakeSdk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(scratch.path() / "sdk" / "bin");
    // Each test gets its own empty cache under the scratch directory; ScopedEnvironment restores
    // the variable afterwards.
    environment.set("TXU_KERNEL_CACHE", (scratch.path() / "cache").string());
    write_file(dir() / "fixture.o", fixture_object());
    write_file(dir() / "source.c", std::string("kernel source\n"));
    // The fake compiler overwrites quarnc.args with this run's arguments, one per line, and
    // appends a line to quarnc.count per run. It copies the fixture to the path after the last -o,
    // so a -o among the extra arguments is passed over for the final "-o <program>".
    write_script(sdk() / "bin" / "quarnc", R"SH(dir=")SH" + dir().string() + R"SH("
printf '%s\n' "$@" > "$dir/quarnc.args"
echo run >> "$dir/quarnc.count"
if [ -f "$dir/quarnc.delay" ]; then sleep "$(cat "$dir/quarnc.delay")"; fi
if [ -f "$dir/quarnc.fail" ]; then exit 1; fi
if [ -f "$dir/quarnc.kill" ]; then kill -9 $$; fi
out=""
while [ $# -gt 0 ]; do
  if [ "$1" = "-o" ]; then out="$2"; fi
  shift
done
cp "$dir/fixture.o" "$out"
)SH");
    // The fake object tool appends each command line to objdump.args and fails when
    // objdump.fail.<subcommand> exists; extract echoes the program file, which holds the fixture,
    // and metadata prints fixed JSON.
    write_script(sdk() / "bin" / "quarn-objdump", R"(dir=")" + dir().string() + R"("
echo "$*" >> "$dir/objdump.args"
if [ -f "$dir/objdump.fail.$1" ]; then exit 1; fi
case "$1" in
  extract) cat "$3" ;;
  metadata) echo '{"kernel": "fixture"}' ;;
  *) exit 2 ;;
esac
)");
  }

  std::filesystem::path dir() const { return scratch.path(); }
  std::filesystem::path sdk() const { return scratch.path() / "sdk"; }
  std::filesystem::path source() const { return dir() / "source.c"; }
  Toolchain toolchain() const { return Toolchain::from_sdk(sdk()); }
  // One line per compiler run; the file exists only after the first run.
  std::size_t compiler_runs() const { return lines(read_text(dir() / "quarnc.count")).size(); }
  // The cache key is the name of the entry directory; on failure the test is marked failed and an
  // empty string is returned.
  std::string key(const Toolchain& t, const std::filesystem::path& src, std::vector<std::string> args = {}) const {
    auto const artifact = t.cached_artifact(src, args);
    EXPECT_TRUE(artifact) << artifact.error().message();
    return artifact ? artifact->program_path.parent_path().filename().string() : "";
  }

  ScratchDirectory scratch;
  ScopedEnvironment environment;
};

TEST(Toolchain, FromSdkJoinsToolPaths) {
  // from_sdk only joins paths, so a root that does not exist is fine.
  Toolchain const t = Toolchain::from_sdk("/opt/sdk");
  EXPECT_EQ(t.compiler_path, "/opt/sdk/bin/quarnc");
  EXPECT_EQ(t.object_tool_path, "/opt/sdk/bin/quarn-objdump");
  EXPECT_EQ(t.target, "txu21");
}

TEST_F(FakeSdk, ToolsSeeTheExactCommandLines) {
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> expected_flags;  // between "txu21" and the source path
  };
  // As the cases show, the default -O2 is added only when no extra argument is an -O flag: -O3 and
  // a bare -O suppress it, a lowercase -o does not.
  for (const Case& c : {
           Case{{"-DGEMM_SINGLE_ROWS=1"}, {"-O2", "-DGEMM_SINGLE_ROWS=1"}},
           Case{{"-O3", "-DROWS=4"}, {"-O3", "-DROWS=4"}},
           Case{{"-DA=1", "-O"}, {"-DA=1", "-O"}},
           Case{{"-o"}, {"-O2", "-o"}},
           Case{{}, {"-O2"}},
       }) {
    SCOPED_TRACE(c.extra.empty() ? "no extra arguments" : c.extra.front());
    // objdump.args is appended to, so it is cleared per case; every case has distinct arguments
    // and thus its own key, so the tools run each time.
    std::filesystem::remove(dir() / "objdump.args");
    auto const artifact = toolchain().compile(source(), "kernel", c.extra);
    ASSERT_TRUE(artifact) << artifact.error().message();
    std::vector<std::string> expected = {"--target", "txu21"};
    expected.insert(expected.end(), c.expected_flags.begin(), c.expected_flags.end());
    expected.insert(expected.end(), {source().string(), "-o", artifact->program_path.string()});
    EXPECT_EQ(lines(read_text(dir() / "quarnc.args")), expected);
    EXPECT_THAT(lines(read_text(dir() / "objdump.args")),
                ElementsAre("extract txu21 " + artifact->program_path.string(),
                            "metadata txu21 " + artifact->program_path.string()));
    EXPECT_EQ(read_text(artifact->object_path), read_text(dir() / "fixture.o"));
    EXPECT_EQ(read_text(artifact->metadata_path), "{\"kernel\": \"fixture\"}\n");
  }
}

TEST_F(FakeSdk, KeyFollowsSourceArgumentsAndToolIdentity) {
  Toolchain const t = toolchain();
  // The key is a SHA-256 digest in 64 lowercase hex digits, and the entry lives at
  // <cache>/<key>/kernel.gp.
  std::string const base = key(t, source(), {"-DX=1"});
  EXPECT_THAT(base, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(t.cached_artifact(source(), std::vector<std::string>{"-DX=1"})->program_path,
            dir() / "cache" / base / "kernel.gp");
  EXPECT_FALSE(std::filesystem::exists(dir() / "cache")) << "cached_artifact creates nothing";

  // Unchanged: the source's path (same bytes elsewhere) and a symbolic link to the same compiler.
  write_file(dir() / "copy.c", read_text(source()));
  // Only the source bytes enter the key, not its path; a symbolic link to the compiler yields the
  // same key as the compiler itself.
  EXPECT_EQ(key(t, dir() / "copy.c", {"-DX=1"}), base);
  std::filesystem::create_symlink(sdk() / "bin" / "quarnc", dir() / "quarnc-link");
  Toolchain linked = t;
  linked.compiler_path = dir() / "quarnc-link";
  EXPECT_EQ(key(linked, source(), {"-DX=1"}), base);

  // Changed: source bytes, arguments, their order, the default-optimisation rule, the target.
  write_file(dir() / "edited.c", std::string("kernel source \n"));
  EXPECT_NE(key(t, dir() / "edited.c", {"-DX=1"}), base);
  EXPECT_NE(key(t, source(), {"-DX=2"}), base);
  // Argument order is part of the key.
  EXPECT_NE(key(t, source(), {"-DX=1", "-DY=1"}), key(t, source(), {"-DY=1", "-DX=1"}));
  // With -O3 present no default -O2 is added, so an explicit -O2 is the only difference between
  // these keys.
  EXPECT_NE(key(t, source(), {"-O3", "-DX=1"}), key(t, source(), {"-O2", "-O3", "-DX=1"}));
  Toolchain other_target = t;
  other_target.target = "txu22";
  EXPECT_NE(key(other_target, source(), {"-DX=1"}), base);

  // Changed: another path to an identical compiler, its length, its modification time.
  std::filesystem::copy_file(sdk() / "bin" / "quarnc", dir() / "quarnc-copy");
  struct stat original {};
  ASSERT_EQ(::stat((sdk() / "bin" / "quarnc").c_str(), &original), 0);
  // Copying the original's access and modification times leaves the copy differing from the
  // compiler only in its path, which alone changes the key.
  struct timespec const same_times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / "quarnc-copy").c_str(), same_times, 0), 0);
  Toolchain copied = t;
  copied.compiler_path = dir() / "quarnc-copy";
  EXPECT_NE(key(copied, source(), {"-DX=1"}), base);

  struct timespec touched[2] = {original.st_atim, original.st_mtim};
  // Only the nanoseconds of the modification time move, wrapping within 0 to 999999999, e.g.
  // 999999999 becomes 0.
  touched[1].tv_nsec = (touched[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, (sdk() / "bin" / "quarn-objdump").c_str(), touched, 0), 0);
  std::string const retouched = key(t, source(), {"-DX=1"});
  EXPECT_NE(retouched, base);
  {
    std::ofstream append(sdk() / "bin" / "quarn-objdump", std::ios::app);
    append << "\n";
  }
  // The times are reset after appending a newline, so only the tool's length differs from the
  // retouched state.
  ASSERT_EQ(::utimensat(AT_FDCWD, (sdk() / "bin" / "quarn-objdump").c_str(), touched, 0), 0);
  EXPECT_NE(key(t, source(), {"-DX=1"}), retouched);
}

TEST_F(FakeSdk, SecondCompilationIsACacheHit) {
  zelvor::log::Capture const capture("txu_elf=trace");
  auto const first = toolchain().compile(source(), "gemm_a", std::vector<std::string>{"-DA=1"});
  ASSERT_TRUE(first) << first.error().message();
  // Only the name differs, and it labels the log events, so the second call is a cache hit.
  auto const second = toolchain().compile(source(), "gemm_b", std::vector<std::string>{"-DA=1"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->object_path, second->object_path);
  EXPECT_EQ(compiler_runs(), 1u);

  std::vector<std::string> entry_files;
  for (const auto& file : std::filesystem::directory_iterator(first->program_path.parent_path())) {
    entry_files.push_back(file.path().filename().string());
  }
  std::sort(entry_files.begin(), entry_files.end());
  // An entry holds its three files and the lock file beside them, and no .partial file is left.
  EXPECT_THAT(entry_files, ElementsAre("kernel.gp", "kernel.json", "kernel.lock", "kernel.o"));

  auto const events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "compiling kernel");
  EXPECT_EQ(events[0].level, zelvor::log::Level::Info);
  EXPECT_EQ(events[0].field("source"), source().string());
  EXPECT_EQ(events[0].field("name"), "gemm_a");
  EXPECT_EQ(events[0].field("target"), "txu21");
  EXPECT_EQ(events[1].message, "kernel artifact created");
  EXPECT_EQ(events[1].field("object"), first->object_path.string());
  EXPECT_EQ(events[1].field("metadata"), first->metadata_path.string());
  EXPECT_EQ(events[2].message, "using cached kernel artifact");
  EXPECT_EQ(events[2].level, zelvor::log::Level::Debug);
  EXPECT_EQ(events[2].field("name"), "gemm_b");
  EXPECT_EQ(events[2].target, "txu_elf");
}

TEST_F(FakeSdk, DamagedEntriesAreCompiledAgain) {
  auto const first = toolchain().compile(source(), "k", {});
  ASSERT_TRUE(first);
  // A damaged object fails inspection, so the entry counts as incomplete and is rebuilt in place.
  write_file(first->object_path, std::string("not an object"));
  ASSERT_TRUE(toolchain().compile(source(), "k", {}));
  EXPECT_EQ(compiler_runs(), 2u);
  EXPECT_EQ(read_text(first->object_path), read_text(dir() / "fixture.o"));
}

// What a process killed at any point of a compilation leaves behind: the entry counts as complete
// only once its metadata holds a whole document, so every earlier state is compiled again.
TEST_F(FakeSdk, InterruptedEntriesAreCompiledAgain) {
  struct Case {
    const char* name;
    std::function<void(const KernelArtifact&)> damage;
  };
  auto const partial = [](std::filesystem::path path) { return path += ".partial"; };
  for (const Case& c : {
           Case{"no metadata", [](const KernelArtifact& a) { std::filesystem::remove(a.metadata_path); }},
           Case{"empty metadata", [](const KernelArtifact& a) { write_file(a.metadata_path, std::string()); }},
           Case{"cut metadata", [](const KernelArtifact& a) { write_file(a.metadata_path, std::string("{\"kern")); }},
           Case{"partial files only",
                [&](const KernelArtifact& a) {
                  // Simulates a kill between writing the temporary files and renaming them into
                  // place.
                  std::filesystem::rename(a.object_path, partial(a.object_path));
                  write_file(partial(a.metadata_path), std::string("{"));
                  std::filesystem::remove(a.metadata_path);
                }},
           Case{"no object", [](const KernelArtifact& a) { std::filesystem::remove(a.object_path); }},
           Case{"cut program", [](const KernelArtifact& a) { std::filesystem::remove(a.program_path); }},
       }) {
    SCOPED_TRACE(c.name);
    auto const first = toolchain().compile(source(), "k", {});
    ASSERT_TRUE(first);
    // The count is taken per case, since all cases share one key and one compiler log.
    std::size_t const runs = compiler_runs();
    c.damage(*first);
    auto const again = toolchain().compile(source(), "k", {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(compiler_runs(), runs + 1);
    EXPECT_EQ(read_text(again->metadata_path), "{\"kernel\": \"fixture\"}\n");
    EXPECT_EQ(read_text(again->object_path), read_text(dir() / "fixture.o"));
    EXPECT_FALSE(std::filesystem::exists(partial(again->object_path)));
    EXPECT_FALSE(std::filesystem::exists(partial(again->metadata_path)));
    // A third call shows the rebuilt entry is complete: the compiler count does not move.
    ASSERT_TRUE(toolchain().compile(source(), "k", {}));
    EXPECT_EQ(compiler_runs(), runs + 1);
  }
}

TEST_F(FakeSdk, FailuresNameTheToolAndItsExitStatus) {
  struct Case {
    const char* switch_file;
    const char* message;
  };
  for (const Case& c : {
           Case{"quarnc.fail", "tool failed: quarnc exited with exit status: 1"},
           Case{"quarnc.kill", "tool failed: quarnc exited with signal: 9 (SIGKILL)"},
           Case{"objdump.fail.extract", "tool failed: quarn-objdump extract exited with exit status: 1"},
           Case{"objdump.fail.metadata", "tool failed: quarn-objdump metadata exited with exit status: 1"},
       }) {
    SCOPED_TRACE(c.switch_file);
    // An empty switch file is enough, the scripts test only for its existence; it is removed right
    // after the call so the next case sees only its own.
    write_file(dir() / c.switch_file, std::string());
    auto const result = toolchain().compile(source(), "k", {});
    std::filesystem::remove(dir() / c.switch_file);
    ASSERT_FALSE(result);
    // The error names the tool by the label it was run with, such as "quarn-objdump extract", and
    // how it ended.
    EXPECT_TRUE(std::holds_alternative<ElfError::Tool>(result.error().variant));
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(FakeSdk, FailedCompilationsLeaveNoEntryBehind) {
  for (const char* switch_file : {"objdump.fail.metadata", "objdump.fail.extract"}) {
    SCOPED_TRACE(switch_file);
    std::size_t const runs_before = std::filesystem::exists(dir() / "quarnc.count") ? compiler_runs() : 0;
    write_file(dir() / switch_file, std::string());
    ASSERT_FALSE(toolchain().compile(source(), "k", {}));
    std::filesystem::remove(dir() / switch_file);
    auto const retried = toolchain().compile(source(), "k", {});
    ASSERT_TRUE(retried) << retried.error().message();
    // Two runs: the failed compile already ran the compiler, and the retry runs it again because
    // the failure left no complete entry.
    EXPECT_EQ(compiler_runs(), runs_before + 2);
    EXPECT_EQ(read_text(retried->metadata_path), "{\"kernel\": \"fixture\"}\n");
    // Removing the entry keeps the next case from hitting the cache before its tool can fail.
    std::filesystem::remove_all(retried->program_path.parent_path());
  }
}

TEST_F(FakeSdk, ObjectsAreCheckedAfterCompiling) {
  // The tools succeed with this object, so the failure comes from inspecting it after compiling.
  write_file(dir() / "fixture.o", fixture_object(0x3E));
  auto const result = toolchain().compile(source(), "k", {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "link error: ELF machine 0x3e is not Tessel");
}

TEST_F(FakeSdk, MissingFilesAreIoErrorsBeforeAnyLookup) {
  ASSERT_TRUE(toolchain().compile(source(), "k", {}));
  Toolchain broken = toolchain();
  broken.compiler_path = dir() / "missing-quarnc";
  // Hashing the tool's identity fails for a missing file, before any cache entry is looked at.
  auto const missing_tool = broken.compile(source(), "k", {});
  ASSERT_FALSE(missing_tool);
  EXPECT_TRUE(std::holds_alternative<ElfError::Io>(missing_tool.error().variant));
  // The source is read to build the key, so a missing source fails first.
  auto const missing_source = toolchain().compile(dir() / "missing.c", "k", {});
  ASSERT_FALSE(missing_source);
  EXPECT_EQ(missing_source.error().message(), "I/O error: No such file or directory");
}

// The child must not inherit a blocked signal mask: the runtime blocks every signal on its thread.
TEST_F(FakeSdk, ToolsRunWithNoBlockedSignals) {
  // The fake compiler records its blocked-signal mask from /proc/self/status and fails; only the
  // recorded mask matters.
  write_script(sdk() / "bin" / "quarnc", R"(grep '^SigBlk' /proc/self/status > ")" + (dir() / "mask").string() + R"("
exit 1
)");
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // Blocks every signal on this thread, the state in which the child must still start with an
  // empty mask.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &previous), 0);
  auto const result = toolchain().compile(source(), "k", {});
  // Restored before any assertion, since a failing ASSERT returns and would leave this thread's
  // signals blocked.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(read_text(dir() / "mask"), "SigBlk:\t0000000000000000\n");
}

TEST_F(FakeSdk, ConcurrentCompilationsOfOneKeyRunTheCompilerOnce) {
  // The 0.3 s delay keeps the first compile holding the entry's lock while the second one waits
  // for it.
  write_file(dir() / "quarnc.delay", std::string("0.3"));
  // Two processes.
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit ends the child without running exit handlers or destructors inherited from the
      // parent's test run; the status reports success.
      auto const result = toolchain().compile(source(), "k", std::vector<std::string>{"-DP=1"});
      ::_exit(result ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The second process waited for the lock and then found a complete entry, so the compiler ran
  // once.
  EXPECT_EQ(compiler_runs(), 1u);

  // Two threads of one process.
  // One flag per thread in its own byte: the threads set theirs concurrently.
  std::array<bool, 2> ok{};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // Each call opens its own descriptor on the lock file, so the flock lock also serialises
    // threads of one process; -DT=1 gives a new key.
    threads.emplace_back(
        [&, i] { ok[i] = toolchain().compile(source(), "k", std::vector<std::string>{"-DT=1"}).has_value(); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  // One run for the processes' key and one for the threads' key.
  EXPECT_EQ(compiler_runs(), 2u);
}

TEST(KernelCache, RootFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> cache, xdg, home;
    std::string expected;
    bool shared;
  };
  ScratchDirectory const temporary;
  ScopedEnvironment environment;
  environment.set("TMPDIR", temporary.path().string());
  for (const Case& c : {
           // Precedence: TXU_KERNEL_CACHE as given, then XDG_CACHE_HOME/zelvor/kernels, then
           // HOME/.cache/zelvor/kernels, and last TMPDIR/zelvor-kernels, the only root marked
           // shared_temporary.
           Case{"/c", "/x", "/h", "/c", false},
           Case{"", "/x", "/h", "", false},
           Case{std::nullopt, "/x", "/h", "/x/zelvor/kernels", false},
           Case{std::nullopt, std::nullopt, "/home/u", "/home/u/.cache/zelvor/kernels", false},
           Case{std::nullopt, std::nullopt, std::nullopt, (temporary.path() / "zelvor-kernels").string(), true},
       }) {
    environment.set("TXU_KERNEL_CACHE", c.cache);
    environment.set("XDG_CACHE_HOME", c.xdg);
    environment.set("HOME", c.home);
    auto const root = kernel_cache_root();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->path, c.expected);
    EXPECT_EQ(root->shared_temporary, c.shared);
  }
}

TEST_F(FakeSdk, HomeCacheHoldsTheEntryAndItsLock) {
  environment.set("TXU_KERNEL_CACHE", std::nullopt);
  environment.set("XDG_CACHE_HOME", std::nullopt);
  environment.set("HOME", (dir() / "home").string());
  auto const artifact = toolchain().compile(source(), "k", {});
  ASSERT_TRUE(artifact) << artifact.error().message();
  std::filesystem::path const entry = artifact->program_path.parent_path();
  EXPECT_EQ(entry.parent_path(), dir() / "home" / ".cache" / "zelvor" / "kernels");
  EXPECT_TRUE(std::filesystem::is_regular_file(entry / "kernel.lock"));
}

TEST_F(FakeSdk, TemporaryCacheDirectoryIsPrivate) {
  environment.set("TXU_KERNEL_CACHE", std::nullopt);
  environment.set("XDG_CACHE_HOME", std::nullopt);
  environment.set("HOME", std::nullopt);
  std::filesystem::create_directories(dir() / "tmp");
  environment.set("TMPDIR", (dir() / "tmp").string());
  // With none of the three variables set the root is the shared temporary one, which compile()
  // makes private before use.
  std::filesystem::path const root = dir() / "tmp" / "zelvor-kernels";

  // Created with mode 0700.
  ASSERT_TRUE(toolchain().compile(source(), "k", {}));
  struct stat status {};
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // An existing directory of this user is made private.
  ::chmod(root.c_str(), 0777);
  // This compile is a cache hit, yet the root is still checked and made private first.
  ASSERT_TRUE(toolchain().compile(source(), "k", {}));
  ASSERT_EQ(::stat(root.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Another user's directory, a symbolic link or a file is refused.
  auto const foreign = prepare_private_directory(root, ::geteuid() + 1);
  // Asking for owner geteuid() + 1 makes the existing directory belong to someone else from the
  // check's point of view.
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(std::holds_alternative<ElfError::InsecureCache>(foreign.error().variant));
  EXPECT_EQ(foreign.error().message(),
            fmt::format("refusing kernel cache directory {}: it belongs to user {}, not to user {}", root.string(),
                        ::geteuid(), ::geteuid() + 1));
  std::filesystem::rename(root, dir() / "elsewhere");
  // The root becomes a symbolic link to a real directory of this user, which is still refused.
  std::filesystem::create_directory_symlink(dir() / "elsewhere", root);
  auto const linked = toolchain().compile(source(), "k", {});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "refusing kernel cache directory " + root.string() + ": it is a symbolic link");
  std::filesystem::remove(root);
  write_file(root, std::string());
  auto const file = toolchain().compile(source(), "k", {});
  ASSERT_FALSE(file);
  EXPECT_TRUE(std::holds_alternative<ElfError::InsecureCache>(file.error().variant));
}

}  // namespace
}  // namespace txu_elf
