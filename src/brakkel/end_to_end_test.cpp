// Runs of the brakkel program itself on the simulated device, with the stand-in SDK tree.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brakkel/device_run.hpp"
#include "brakkel/testing/idle_package.hpp"
#include "brakkel/testing/program_run.hpp"
#include "brakkel/testing/result_line.hpp"
#include "txu_codegen/exchange/schedule_snapshot.hpp"

namespace brakkel {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

using Outcome = testing::ProgramOutcome;
using testing::read_file;

// Each test gets a folder of its own under the system temp directory, and the path helpers place
// every package, configuration and output file inside it.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep apart two processes that run this binary at
    // once, and also two tests of one process.
    folder_ =
        std::filesystem::temp_directory_path() / ("brakkel-e2e-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // create_directories succeeds when the folder already exists, and it throws on any other
    // failure, which fails the test in SetUp.
    std::filesystem::create_directories(folder_);
  }
  // This removes everything a run wrote into the folder. The shared idle package lies outside the
  // folder, so it survives from one test to the next.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Joins `name` onto the test folder and returns it as a string, ready to be passed as a word on
  // the program's command line.
  std::string path(std::string_view name) const { return (folder_ / name).string(); }

  // Runs the program with the common options first; logging is kept to warnings.
  Outcome run(const std::vector<std::string>& words, std::string configuration = testing::simulated_configuration()) {
    // The configuration defaults to the simulated one. A test passes a path that does not exist to
    // see how the program reports a failed read.
    return testing::run_program(folder_, words, configuration);
  }

  // A small package with one tile image and no exchange rows.
  std::string small_package() {
    // One tile image for physical tile 0, with a single 8-byte segment at the entry address and no
    // data, so the package has no exchange rows to inspect.
    txu_package::Application application;
    application.tiles.push_back({.physical_tile = 0,
                                 .entry_address = 0x4C010,
                                 .reserved = 0,
                                 .runtime_state_base = 0x58000,
                                 .segments = {{.address = 0x4C010, .memory_size = 8, .flags = 0, .data = {}}}});
    std::string const file = path("small.txupkg");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void. A failed write is recorded, and the path is returned anyway.
    EXPECT_TRUE(write_package(application, file).has_value());
    return file;
  }

  // The compile road at 64 tiles: `--device DEVICE --tiles 64 --package p.txupkg` and `words`.
  Outcome road(std::vector<std::string> words,
               std::string device = "sim:", std::string configuration = testing::simulated_configuration()) {
    // The common options go in front, so a test's own words such as --reuse-package or --workload
    // come after --device, --tiles 64 and --package.
    words.insert(words.begin(), {"--device", device, "--tiles", "64", "--package", path("p.txupkg")});
    return run(words, std::move(configuration));
  }

  // The last line of stdout from a passing compile-road run. Tests compare it whole, or look for
  // it at the end of the longer workload output.
  std::string final_line() const { return "package=" + path("p.txupkg") + " tiles=1472 hardwareTest=PASS\n"; }

  // A loadable package of idle tile programs on every tile, written once per test binary.
  static const std::string& idle_package() {
    // Deletes the file when the static below is destroyed at program exit. TearDown never reaches
    // this file, because it lies outside every test folder.
    struct Removed {
      std::string path;
      ~Removed() { std::filesystem::remove(path); }
    };
    // A function-local static is built once, on the first call, and C++ makes that initialisation
    // thread-safe. Every later test of the binary reuses the same file.
    static Removed const file{[] {
      std::string const path =
          (std::filesystem::temp_directory_path() / ("brakkel-e2e-idle-" + std::to_string(::getpid()) + ".txupkg"))
              .string();
      // EXPECT rather than ASSERT for the same reason as in small_package: this lambda returns a
      // value.
      EXPECT_TRUE(write_package(testing::idle_application(), path).has_value());
      return path;
    }()};
    // The reference stays valid until static destruction, which comes after every test has run.
    return file.path;
  }

  // Set in SetUp and read by path(), run() and road(). Nothing may use these helpers before SetUp
  // has run.
  std::filesystem::path folder_;
};

// Runs a loadable idle package with --reuse-package and the large MLP benchmark. The refusal must
// end the run with status 1 and exactly this message on stderr.
TEST_F(EndToEnd, MlpBenchmarkRefusesAReusedPackageAfterLoading) {
  std::string const& package = idle_package();
  Outcome const outcome =
      run({"--device", "sim:", "--package", package, "--reuse-package", "--workload", "siglip-mlp-benchmark"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Error: large MLP numerical validation requires rebuilding the package without --reuse-package\n");
}

// The error names the path it tried to read and then gives the cause under "Caused by:". The pass
// line must never reach stdout.
TEST_F(EndToEnd, MissingConfigurationIsAReadError) {
  std::string const package = small_package();
  Outcome const outcome =
      run({"--device", "sim:", "--tiles", "64", "--package", package, "--reuse-package"}, path("missing.txucfg"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Error: read " + path("missing.txucfg") + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_THAT(outcome.out, Not(HasSubstr("hardwareTest=PASS")));
}

// /dev/zero never ends. The bootloader read must stop at a tile's memory size and report that
// limit, rather than reading forever.
TEST_F(EndToEnd, AnEndlessBootloaderIsRefused) {
  std::string const package = small_package();
  Outcome const outcome =
      run({"--device", "sim:", "--tiles", "64", "--package", package, "--reuse-package", "--bootloader", "/dev/zero"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Error: read /dev/zero\n\nCaused by:\n    invalid device data: bootloader image larger than the 638976 "
            "bytes of a tile's memory\n");
}

// The configuration file does not exist, yet the run exits 0. This shows that --inspect-exchanges
// finishes before the configuration is opened. The small package has no exchange rows, so every
// count is zero.
TEST_F(EndToEnd, InspectionEndsBeforeTheConfigurationIsRead) {
  std::string const package = small_package();
  Outcome const outcome =
      run({"--device", "sim:", "--tiles", "64", "--package", package, "--reuse-package", "--inspect-exchanges"},
          path("missing.txucfg"));
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, "
                                     "unknown]=[0, 0, 0, 0, 0, 0] longest=[]\n"));
}

// No device and a package that does not exist: the option check alone decides the outcome, before
// any file is opened.
TEST_F(EndToEnd, ChecksComeBeforeAnyFile) {
  Outcome const outcome = run({"--diagnostic-run", "--package", path("absent.txupkg")}, path("missing.txucfg"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Error: --diagnostic-run requires a computational workload\n");
}

// The package path does not exist, so the refusal has to come from the option check and not from a
// failed read.
TEST_F(EndToEnd, SmokeWorkloadsRefuseAReusedPackage) {
  Outcome const outcome = run({"--workload", "gemm-smoke", "--reuse-package", "--package", path("absent.txupkg")});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Error: numerical smoke tests require compilation to retain logical storage metadata; omit "
            "--reuse-package\n");
}

// The stderr summary is matched with a regex because its transfer count is not pinned. A second
// build into another path must be byte-identical to the first, which shows the build is
// deterministic for a fixed seed.
TEST_F(EndToEnd, ExchangeStressRandomAndOverlapPassAndRebuildIdentically) {
  std::string const first = path("stress.txupkg");
  std::vector<std::string> const random = {
      "--device", "sim:", "--package",        first, "--workload", "exchange-stress",
      "--tiles",  "64",   "--exchange-cases", "16"};
  Outcome const outcome = run(random);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.err, ::testing::MatchesRegex("exchangeStress seed=0x5458553231000001 pattern=random cases=16 "
                                                   "transfers=[0-9]+ activeTiles=64 maxWords=256 maxTransfers=8 "
                                                   "maxComputeDelay=2048\n"));
  EXPECT_EQ(outcome.out, "package=" + first + " seed=0x5458553231000001 exchangeCases=16 hardwareTest=PASS\n");
  std::string const second = path("again.txupkg");
  std::vector<std::string> again = random;
  // Index 3 is the value that follows "--package" in `random`, so only the output path changes.
  again[3] = second;
  ASSERT_EQ(run(again).status, 0);
  EXPECT_EQ(read_file(first), read_file(second));

  // The overlap pattern writes over the first package, at the same path.
  Outcome const overlap = run({"--device", "sim:", "--package", first, "--workload", "exchange-stress", "--tiles", "64",
                               "--exchange-pattern", "overlap", "--exchange-cases", "12"});
  ASSERT_EQ(overlap.status, 0) << overlap.err;
  EXPECT_THAT(overlap.err, HasSubstr("exchangeStress seed=0x5458553231000001 pattern=overlap cases=12 "));
  EXPECT_EQ(overlap.out, "package=" + first + " seed=0x5458553231000001 exchangeCases=12 hardwareTest=PASS\n");
}

TEST_F(EndToEnd, ExchangeStressWideMatrixWithItsReadback) {
  std::string const package = path("wide.txupkg");
  std::vector<std::string> const wide = {
      "--device",           "sim:", "--package", package, "--workload", "exchange-stress",
      "--exchange-pattern", "wide", "--tiles",   "64"};
  std::string const passed = "package=" + package + " seed=0x5458553231000001 exchangeCases=16 hardwareTest=PASS\n";
  std::string const readback = "exchangeWide hardwareReadback=PASS spans=24 words=6144\n";
  // Puts the common wide-pattern words in front of a case's extra options.
  auto with = [&wide](std::vector<std::string> extra) {
    extra.insert(extra.begin(), wide.begin(), wide.end());
    return extra;
  };
  Outcome const outcome = run(with({"--exchange-cases", "16"}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, passed);
  EXPECT_THAT(outcome.err, ::testing::StartsWith("exchangeWide case=0 region=standard->standard sourceElement=0 "
                                                 "destinationElement=0 source=0 destinations=[2, 3]\n"));
  EXPECT_THAT(outcome.err, HasSubstr("exchangeWide case=15 region=interleaved->standard sourceElement=1 "
                                     "destinationElement=1 source=0 destinations=[2, 3]\n" +
                                     readback));
  // Each case writes one line to stderr, and the readback summary writes one more. For example, 17
  // newlines minus that one summary line gives 16 cases.
  std::size_t const cases = std::ranges::count(outcome.err, '\n') - 1;
  EXPECT_EQ(cases, 16u);

  // Explicit paired-receive settings must leave the whole stderr unchanged, and the stdout pass
  // line as well.
  Outcome const explicit_config = run(with({"--exchange-cases", "16", "--exchange-wide-explicit-config"}));
  ASSERT_EQ(explicit_config.status, 0) << explicit_config.err;
  EXPECT_EQ(explicit_config.err, outcome.err);
  EXPECT_EQ(explicit_config.out, passed);

  // When validation is skipped, stderr is the same case lines without the trailing readback
  // summary.
  Outcome const unchecked = run(with({"--exchange-cases", "16", "--exchange-skip-validation"}));
  ASSERT_EQ(unchecked.status, 0) << unchecked.err;
  EXPECT_EQ(unchecked.err, outcome.err.substr(0, outcome.err.size() - readback.size()));
  EXPECT_EQ(unchecked.out, passed);

  // The same words without --exchange-cases are refused with status 1 before any result line
  // reaches stdout.
  Outcome const refused = run(wide);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: the paired 64-bit exchange matrix selects cases from 0..16\n");
  EXPECT_EQ(refused.out, "");
}

// Every receiver mask, with and without explicit paired-receive settings and all tiles active,
// with the receiver pair at either end of the 64 tiles: the run passes with its readback, or the
// build refuses a mask that keeps the later tile of a pair alone without settings (the source
// reaches tile 2 before 3 and 63 before 62; source 62 reaches tile 1 before 0).
TEST_F(EndToEnd, ExchangeStressWideOptionMatrix) {
  // Where the wide diagnostic sits: the source tile and the first tile of its receiver pair.
  struct Placement {
    std::uint16_t source;
    std::uint16_t first_destination;
    std::uint8_t refused_mask;  // keeps the later tile alone
  };
  std::string const package = path("wide.txupkg");
  for (const Placement& p : {Placement{0, 2, 2}, Placement{0, 62, 1}, Placement{62, 0, 1}}) {
    // Bit 0 of the mask keeps the pair's first tile and bit 1 keeps the second, as the spans count
    // below reads it. The loops run 3 placements × 4 masks × 2 × 2, which is 48 programs, all
    // writing one package path.
    for (std::uint8_t mask = 0; mask < 4; ++mask) {
      for (bool const explicit_config : {false, true}) {
        for (bool const all_active : {false, true}) {
          std::vector<std::string> words = {"--device",
                                            "sim:",
                                            "--package",
                                            package,
                                            "--workload",
                                            "exchange-stress",
                                            "--exchange-pattern",
                                            "wide",
                                            "--tiles",
                                            "64",
                                            "--exchange-cases",
                                            "16",
                                            "--exchange-wide-source",
                                            std::to_string(p.source),
                                            "--exchange-wide-first-destination",
                                            std::to_string(p.first_destination),
                                            "--exchange-wide-receiver-mask",
                                            std::to_string(mask)};
          if (explicit_config) words.emplace_back("--exchange-wide-explicit-config");
          if (all_active) words.emplace_back("--exchange-wide-all-active");
          std::string const name = "source " + std::to_string(p.source) + ", first destination " +
                                   std::to_string(p.first_destination) + ", mask " + std::to_string(mask) +
                                   (explicit_config ? ", explicit" : "") + (all_active ? ", all active" : "");
          Outcome const outcome = run(words);
          // Only a mask that keeps the later tile alone, and only without explicit settings, is
          // refused. With explicit settings that same mask must pass.
          if (mask == p.refused_mask && !explicit_config) {
            EXPECT_EQ(outcome.status, 1) << name;
            EXPECT_THAT(outcome.err, ::testing::StartsWith("Error: paired 64-bit diagnostic has invalid source or "
                                                           "receiver-pair tiles\n"))
                << name;
            continue;
          }
          // Eight source spans, and eight per kept receiver of the pair.
          std::size_t const spans = 8 * (1 + (mask & 1) + (mask >> 1));
          ASSERT_EQ(outcome.status, 0) << name << "\n" << outcome.err;
          EXPECT_EQ(outcome.out, "package=" + package + " seed=0x5458553231000001 exchangeCases=16 hardwareTest=PASS\n")
              << name;
          EXPECT_THAT(outcome.err,
                      ::testing::EndsWith("exchangeWide hardwareReadback=PASS spans=" + std::to_string(spans) +
                                          " words=" + std::to_string(256 * spans) + "\n"))
              << name;
        }
      }
    }
  }
}

// The refusal must come before the build. The package file must not exist afterwards.
TEST_F(EndToEnd, ExchangeStressRefusesAReusedPackageBeforeBuilding) {
  Outcome const outcome =
      run({"--device", "sim:", "--package", path("absent.txupkg"), "--workload", "exchange-stress", "--reuse-package"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Error: --reuse-package is not supported by exchange-stress because its manifest is generated with the "
            "package\n");
  EXPECT_FALSE(std::filesystem::exists(path("absent.txupkg")));
}

// Builds the package, then reuses it with the same road. Both runs must end with the same final
// line.
TEST_F(EndToEnd, DiagnosticWorkloadAndItsReusedPackage) {
  Outcome const built = road({});
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, final_line());
  Outcome const reused = road({"--reuse-package"});
  EXPECT_EQ(reused.status, 0) << reused.err;
  EXPECT_EQ(reused.out, final_line());
}

// The inspection succeeds with a configuration that does not exist, and the export succeeds with a
// device address that does not exist. So both steps end before either the configuration or the
// device is used, and the schedule file is written anyway.
TEST_F(EndToEnd, InspectionAndExportEndBeforeTheDevice) {
  Outcome const inspected = road({"--inspect-exchanges"}, "sim:", path("absent.txucfg"));
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.out,
            "exchangeRows=0 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, "
            "unknown]=[0, 0, 0, 0, 0, 0] longest=[]\n\n");
  Outcome const exported = road({"--export-exchange-schedule", path("s.json")}, "sim:absent");
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "exchangeSchedule=" + path("s.json") + " tiles=64 phases=0 transfers=0\n");
  EXPECT_TRUE(std::filesystem::exists(path("s.json")));
}

// The build writes the package before the configuration is read, so the failed read leaves the
// package on disk.
TEST_F(EndToEnd, MissingConfigurationAfterTheBuildLeavesThePackage) {
  Outcome const outcome = road({}, "sim:", path("absent.txucfg"));
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "Error: read " + path("absent.txucfg") + "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_TRUE(std::filesystem::exists(path("p.txupkg")));
}

// The single and the batched GEMM smoke each print their check count before the final line.
TEST_F(EndToEnd, GemmSmokes) {
  Outcome const single = road({"--workload", "gemm-smoke"});
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(single.out, "gemmNumericalChecks=262144 numericalTest=PASS\n" + final_line());
  Outcome const batched = road({"--workload", "batched-gemm-smoke"});
  EXPECT_EQ(batched.status, 0) << batched.err;
  EXPECT_EQ(batched.out, "gemmNumericalChecks=786432 numericalTest=PASS\n" + final_line());
}

// The maximum error is matched only by its format, six decimals, since its value is not pinned.
TEST_F(EndToEnd, MlpSmoke) {
  Outcome const outcome = road({"--workload", "mlp-smoke"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, ContainsRegex("mlpNumericalChecks=4096 maximumAbsoluteError=[0-9]\\.[0-9]{6} "
                                         "numericalTest=PASS\n"));
  EXPECT_THAT(outcome.out, HasSubstr(final_line()));
}

TEST_F(EndToEnd, AttentionSmoke) {
  Outcome const outcome = road({"--workload", "attention-smoke"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, HasSubstr("attentionNumericalChecks=4896 maxError="));
  EXPECT_THAT(outcome.out, HasSubstr(" numericalTest=PASS\n" + final_line()));
}

// With profiling, stdout carries a profile line, the benchmark line and an exact zero maximum
// error.
TEST_F(EndToEnd, GemmBenchmarkWithAndWithoutProfile) {
  Outcome const profiled =
      road({"--workload", "gemm-benchmark", "--benchmark-rows", "4096", "--profile-output", path("profile")});
  EXPECT_EQ(profiled.status, 0) << profiled.err;
  EXPECT_THAT(profiled.out, HasSubstr("profile=" + path("profile") + " tiles=64 samples="));
  EXPECT_THAT(profiled.out, HasSubstr("workload=gemm-f16-r4096-k64-c64 benchmark=gemm-f16 rows=4096 inner=64 "
                                      "columns=64 activeTiles="));
  EXPECT_THAT(profiled.out, HasSubstr(" executionTiles=64 "));
  EXPECT_THAT(profiled.out, HasSubstr(" maximumAbsoluteError=0.000000\n" + final_line()));
  // A profile that cannot be written (the profiled package reused) ends the run before the result line.
  Outcome const unwritable = road({"--workload", "gemm-benchmark", "--benchmark-rows", "4096", "--reuse-package",
                                   "--profile-output", path("absent/profile")});
  // The "absent" folder does not exist, so creating the profile fails. Nothing at all may reach
  // stdout, neither the benchmark line nor the final line.
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_THAT(unwritable.err, HasSubstr("Error: create " + path("absent/profile") + "\n"));
  EXPECT_EQ(unwritable.out, "");
  // With --no-profile, stdout is exactly the benchmark line with profiling=false, followed by the
  // final line.
  Outcome const plain = road({"--workload", "gemm-benchmark", "--benchmark-rows", "4096", "--no-profile"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "workload=gemm-f16-r4096-k64-c64 benchmark=gemm-f16 rows=4096 inner=64 columns=64 "
            "profiling=false maximumAbsoluteError=0.000000\n" +
                final_line());
}

// One head. The regex is anchored at the start of stdout, so the attention line must come first.
TEST_F(EndToEnd, SiglipAttentionBenchmark) {
  Outcome const outcome = road({"--workload", "siglip-attention-benchmark", "--attention-heads", "1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, ContainsRegex("^attentionNumericalChecks=52488 expected=0\\.999756 "
                                         "maxError=[0-9]\\.[0-9]{6} numericalTest=PASS\n"));
  EXPECT_THAT(outcome.out, HasSubstr(final_line()));
}

// With a few heads every key block covers all 729 tokens padded to 768, and the value operand's last
// 64-row shard ends inside that padding. The uniform benchmark data show that every token arrives; the
// diagnostic run's pseudo-random data show that each arrives in its place.
TEST_F(EndToEnd, SiglipAttentionMaterializedOverAPaddedTokenAxis) {
  for (std::string const heads : {"2", "4"}) {
    SCOPED_TRACE(heads);
    Outcome const outcome = road({"--workload", "siglip-attention-benchmark", "--attention-heads", heads,
                                  "--attention-strategy", "materialized"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Worked example: 729 × 72 = 52488 checks for each head, so 104976 for 2 heads and 209952 for
    // 4, the same per-head count as the one-head test.
    std::string const checks = std::to_string(729 * 72 * std::stoi(heads));
    EXPECT_THAT(outcome.out, ContainsRegex("^attentionNumericalChecks=" + checks +
                                           " expected=0\\.999756 maxError=[0-9]\\.[0-9]{6} numericalTest=PASS\n"));
    EXPECT_THAT(outcome.out, HasSubstr(final_line()));
  }
  // The same padded shape with the diagnostic run, which checks checkpoints instead of the uniform
  // benchmark result.
  Outcome const diagnostic = road({"--workload", "siglip-attention-benchmark", "--attention-heads", "2",
                                   "--attention-strategy", "materialized", "--diagnostic-run"});
  EXPECT_EQ(diagnostic.status, 0) << diagnostic.err;
  EXPECT_THAT(diagnostic.out, ContainsRegex("diagnosticCheckpoints=[1-9][0-9]* sampleLimit=256 numericalTest=PASS\n"));
  EXPECT_THAT(diagnostic.out, HasSubstr(final_line()));
}

// A small MLP shape. The workload name in the output encodes its batch, tokens, dimensions and
// block count.
TEST_F(EndToEnd, SiglipMlpBenchmarkAndItsReuseRefusal) {
  std::vector<std::string> const shape{"--workload",       "siglip-mlp-benchmark",
                                       "--mlp-batch",      "1",
                                       "--mlp-tokens",     "64",
                                       "--mlp-dim",        "64",
                                       "--mlp-hidden-dim", "256",
                                       "--mlp-blocks",     "2"};
  Outcome const built = road(shape);
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_THAT(built.out, HasSubstr("workload=siglip-mlp-f16-b1-t64-d64-h256-n2 benchmark=siglip-mlp-f16 "));
  EXPECT_THAT(built.out, HasSubstr(final_line()));
  std::vector<std::string> reuse = shape;
  reuse.push_back("--reuse-package");
  // The same shape with the built package reused is refused, and the pass line must not appear.
  Outcome const refused = road(reuse);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: large MLP numerical validation requires rebuilding the package without --reuse-package\n");
  EXPECT_THAT(refused.out, Not(HasSubstr("hardwareTest=PASS")));
}

TEST_F(EndToEnd, ReplaysAPhaseOfAnExportedSchedule) {
  using txu_codegen::exchange::ExchangeScheduleTransfer;
  // 64 tiles, one phase, and two transfers in opposite directions between tiles 5 and 9. The
  // transfer limit of 1 makes the replay report transfers=1.
  txu_codegen::exchange::ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 64;
  snapshot.phases.resize(1);
  snapshot.phases[0].transfers = {
      ExchangeScheduleTransfer{.source = 5, .source_addresses = {0x70000}, .destinations = {{9, 0x74000}}, .words = 8},
      ExchangeScheduleTransfer{.source = 9, .source_addresses = {0x70000}, .destinations = {{5, 0x75000}}, .words = 2}};
  std::string const json = txu_codegen::exchange::write_snapshot_json(snapshot);
  std::ofstream(path("schedule.json")) << json;
  std::string const package = path("replay.txupkg");
  Outcome const outcome =
      run({"--device", "sim:", "--package", package, "--replay-exchange-schedule", path("schedule.json"),
           "--exchange-replay-phase", "0", "--exchange-replay-transfer-limit", "1"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.err, HasSubstr("exchangeReplay phase=0 transfers=1 "));
  EXPECT_THAT(outcome.err, HasSubstr("exchangeReplay phase=0 sampledWords=16\n"));
  EXPECT_THAT(outcome.out, HasSubstr("package=" + package + " exchangeReplayPhase=0 hardwareTest=PASS\n"));

  // Another schema is refused before anything is built.
  std::string old = json;
  // 18 is the length of "\"schema_version\":3". This relies on the JSON writer putting no space
  // after the colon. If it did, find would return npos and replace would throw std::out_of_range.
  old.replace(old.find("\"schema_version\":3"), 18, "\"schema_version\":2");
  std::ofstream(path("old.json")) << old;
  Outcome const refused = run({"--device", "sim:", "--package", path("old.txupkg"), "--replay-exchange-schedule",
                               path("old.json"), "--exchange-replay-phase", "0"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: exchange schedule schema 2 does not match supported schema 3\n");
  EXPECT_FALSE(std::filesystem::exists(path("old.txupkg")));

  // A schedule file over 1 GiB is refused from its size, unread (a sparse file of 2 GiB here).
  std::ofstream(path("huge.json")).close();
  // resize_file makes a sparse file, so the 2 GiB cost no disk space. The program must refuse it
  // from its size alone.
  std::filesystem::resize_file(path("huge.json"), std::uint64_t{2} << 30);
  Outcome const huge = run({"--device", "sim:", "--package", path("huge.txupkg"), "--replay-exchange-schedule",
                            path("huge.json"), "--exchange-replay-phase", "0"});
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.err,
            "Error: read " + path("huge.json") + "\n\nCaused by:\n    file larger than the 1073741824 bytes allowed\n");
  EXPECT_FALSE(std::filesystem::exists(path("huge.txupkg")));

  // The last tile of an odd tile count has no pair partner to send 64-bit items with.
  txu_codegen::exchange::ExchangeScheduleSnapshot odd;
  // Three tiles, with a paired 64-bit transfer from tile 2. The refusal comes before the build, so
  // no package file is created.
  odd.tile_count = 3;
  odd.phases.resize(1);
  odd.phases[0].transfers = {ExchangeScheduleTransfer{.source = 2,
                                                      .source_addresses = {0x70000},
                                                      .destinations = {{0, 0x74000}},
                                                      .words = 128,
                                                      .width = txu_codegen::exchange::ExchangeItemWidth::Paired64}};
  std::ofstream(path("odd.json")) << txu_codegen::exchange::write_snapshot_json(odd);
  Outcome const unpaired = run({"--device", "sim:", "--package", path("odd.txupkg"), "--replay-exchange-schedule",
                                path("odd.json"), "--exchange-replay-phase", "0"});
  EXPECT_EQ(unpaired.status, 1);
  EXPECT_EQ(unpaired.err, "Error: logical tile 2 is out of range\n");
  EXPECT_FALSE(std::filesystem::exists(path("odd.txupkg")));
}

// The diagnostic run prints one line per checkpoint and then the total, followed by the final
// line.
TEST_F(EndToEnd, MlpSmokeDiagnosticRun) {
  Outcome const outcome = road({"--workload", "mlp-smoke", "--diagnostic-run"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(outcome.out, ContainsRegex("checkpoint=0 operation=[0-9]+ tensors=[0-9]+ samples=[0-9]+ "
                                         "maximumAbsoluteError=[0-9]+\\.[0-9]{6}\n"));
  EXPECT_THAT(outcome.out, ContainsRegex("diagnosticCheckpoints=[1-9][0-9]* sampleLimit=256 numericalTest=PASS\n"));
  EXPECT_THAT(outcome.out, HasSubstr(final_line()));
}

// Pinned transposed-problem GEMM plans (the weights as the matrix unit's left operand, the result
// produced transposed) against the host reference on every output element, on pseudo-random data.
// The outputs lie below 1, where a binary16 step is 2^-11: the device's F32 sum rounded once and the
// host's BLAS sum (whose order the host's kernel decides) differ by at most that step; the bound of
// two steps holds under every kernel and fails a plan that rounds or drops a partial sum.
TEST_F(EndToEnd, SwappedGemmPlansMatchTheHostReference) {
  // Two pinned plan constraints, each run separately with 65536 diagnostic samples against the
  // host reference.
  for (std::string const constraint : {"0:8x4x2:1x1:64:standard:swapped:complete:direct",
                                       "0:4x4x4:1x1:64:interleaved:swapped:streamed:match-remote"}) {
    Outcome const outcome = road({"--workload", "gemm-benchmark", "--benchmark-rows", "256", "--benchmark-inner", "128",
                                  "--benchmark-columns", "256", "--no-profile", "--diagnostic-run",
                                  "--diagnostic-samples", "65536", "--gemm-plan-constraint", constraint});
    EXPECT_EQ(outcome.status, 0) << constraint << "\n" << outcome.err;
    // The bound 0.000977 is 2^-10, two binary16 steps of 2^-11, rounded to six places.
    EXPECT_THAT(outcome.out, testing::HasResultLine(
                                 "checkpoint=0 operation=0 tensors=1 samples=65536 maximumAbsoluteError<=0.000977"))
        << constraint;
    EXPECT_THAT(outcome.out, HasSubstr("\ndiagnosticCheckpoints=1 sampleLimit=65536 numericalTest=PASS\n"))
        << constraint;
    EXPECT_THAT(outcome.out, HasSubstr(final_line()));
  }
}

// First replays phase 0 straight from the mlp-smoke build. Then it exports the schedule and
// replays phase 0 from the file into the same package path. Both replays must print the same
// stdout line.
TEST_F(EndToEnd, MlpSmokeExchangePhaseReplayAndScheduleReplay) {
  std::string const replayed = "package=" + path("p.txupkg") + " exchangeReplayPhase=0 hardwareTest=PASS\n";
  Outcome const phase = road({"--workload", "mlp-smoke", "--exchange-replay-phase", "0"});
  EXPECT_EQ(phase.status, 0) << phase.err;
  EXPECT_THAT(phase.err, HasSubstr("exchangeReplay phase=0 transfers="));
  EXPECT_THAT(phase.err, HasSubstr("exchangeReplay phase=0 sampledWords="));
  EXPECT_EQ(phase.out, replayed);

  Outcome const exported = road({"--workload", "mlp-smoke", "--export-exchange-schedule", path("s.json")});
  ASSERT_EQ(exported.status, 0) << exported.err;
  Outcome const schedule =
      run({"--device", "sim:", "--package", path("p.txupkg"), "--replay-exchange-schedule", path("s.json"),
           "--exchange-replay-phase", "0", "--exchange-replay-transfer-limit", "1"});
  EXPECT_EQ(schedule.status, 0) << schedule.err;
  EXPECT_EQ(schedule.out, replayed);
}

}  // namespace
}  // namespace brakkel
