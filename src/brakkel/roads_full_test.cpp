// Every road of the program at the device's full size (1472 tiles) with default options on the
// simulated device: each run prints its result lines, and each package it writes has the bytes that
// the compiler has always built for it (its SHA-256 digest is pinned here). An error against a host
// reference that the host's BLAS library computes is bounded, not pinned: the SGEMM kernel that the
// library picks for the host CPU sums in its own order and so decides the reference's last bits.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brakkel/testing/program_run.hpp"
#include "brakkel/testing/result_line.hpp"
#include "txu_elf/sha256.hpp"

namespace brakkel {
namespace {

using ::testing::HasSubstr;

struct Road {
  std::string name;
  std::vector<std::string> words;  // after --device sim: --tiles N --package p.txupkg
  std::string tiles = "1472";
  int status = 0;
  std::vector<std::string> out;  // whole lines of standard output, "{package}" for its path; a word
                                 // "key<=bound" stands for a printed "key=value" with value <= bound
  std::vector<std::string> err;  // whole lines of standard error
  std::string digest;            // the package's SHA-256, or "" where no package is written
};

std::string digest_of(const std::filesystem::path& path) {
  auto sha = txu_elf::Sha256::create();
  EXPECT_TRUE(sha.has_value());
  if (!sha) return "";
  sha->update(testing::read_file(path));
  return sha->finish_hex();
}

// Runs a road in a folder of its own and checks what it printed and the package it wrote.
class FullSizeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '-');
    folder_ = std::filesystem::temp_directory_path() / ("brakkel-full-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void check(const Road& road) {
    std::filesystem::path const package = folder_ / (road.name + ".txupkg");
    std::filesystem::path const schedule = folder_ / "schedule.json";
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair{"{package}", package.string()}, std::pair{"{schedule}", schedule.string()}}) {
        if (auto const at = text.find(key); at != std::string::npos) {
          text.replace(at, std::string_view(key).size(), value);
        }
      }
      return text;
    };
    std::vector<std::string> words = {"--device", "sim:", "--tiles", road.tiles, "--package", package.string()};
    for (const std::string& word : road.words) words.push_back(fill(word));
    testing::ProgramOutcome const outcome = testing::run_program(folder_, words);
    ASSERT_EQ(outcome.status, road.status) << outcome.err;
    for (const std::string& line : road.out) EXPECT_THAT(outcome.out, testing::HasResultLine(fill(line)));
    for (const std::string& line : road.err) EXPECT_THAT(outcome.err, HasSubstr(line + "\n"));
    if (road.digest.empty()) {
      EXPECT_FALSE(std::filesystem::exists(package));
    } else {
      EXPECT_EQ(digest_of(package), road.digest);
    }
  }

  std::filesystem::path folder_;
};

class FullSize : public FullSizeRun, public ::testing::WithParamInterface<Road> {};

TEST_P(FullSize, PrintsItsResultLinesAndBuildsItsPackage) { check(GetParam()); }

// The whole first phase of gemm-smoke exported after compiling, then replayed from the schedule
// file alone: the replay package is the one the compiled replay builds.
TEST_F(FullSizeRun, GemmSmokeScheduleExportAndItsWholePhaseReplay) {
  ASSERT_NO_FATAL_FAILURE(check({.name = "export",
                                 .words = {"--workload", "gemm-smoke", "--export-exchange-schedule", "{schedule}"},
                                 .out = {"exchangeSchedule={schedule} tiles=1472 phases=1 transfers=7360"},
                                 .err = {},
                                 .digest = "afbe6e2194665236dd49b6635de5d6f0787837295c99175367171efbda5b1e5c"}));
  check({.name = "replay",
         .words = {"--replay-exchange-schedule", "{schedule}", "--exchange-replay-phase", "0"},
         .out = {"package={package} exchangeReplayPhase=0 hardwareTest=PASS"},
         .err = {"exchangeReplay phase=0 transfers=7360 activeTiles=1472 overlappingTiles=1472 eventCycles=20463 "
                 "touchedSpans=10298",
                 "exchangeReplay phase=0 sampledWords=8192"},
         .digest = "3454fb229ea6b87078c7645e5269f067fa5fe1812cbf5419821aaf90febe90dc"});
}

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

// The bounds of errors against host references with BLAS products. Where the device's F32 sum of a
// product and the host kernel's F32 sum fall on two sides of a binary16 rounding boundary, the two
// rounded results are one binary16 step apart; a hidden value rounded to its neighbouring step moves
// an output by up to about one step more. So each bound is two binary16 steps at the largest values
// that the road compares: every kernel meets it, while a compiled program that rounded a partial sum
// to binary16, summed in binary16 or dropped a term would fail it well within the workload's
// tolerance. mlp-smoke's outputs lie below 0.125 (a step is 2^-14), its hidden values below 1 (2^-11);
// the SigLIP MLP's outputs lie below 8 (2^-8).
const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {.name = "siglip_mlp_benchmark_1472",
       .words = {"--workload", "siglip-mlp-benchmark"},
       .tiles = "1472",
       .status = 0,
       .out = {"workload=siglip-mlp-f16-b4-t729-d1152-h4304-n1 benchmark=siglip-mlp-f16 batch=4 tokens=729 "
               "rows=2916 dimension=1152 hiddenDimension=4304 blocks=1 biases=false activeTiles=1472 "
               "executionTiles=1472 inputBytes=309473280 weightBytes=20090880 cycles=613652 "
               "minimumTileCycles=584779 deviceMicroseconds=409.101 effectiveGemmTflops=141.365 "
               "peakTflops=282.624 efficiencyPercent=50.02 maximumAbsoluteError<=0.007813",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "51b98ee9498b8a4112e21fe469cadf5ad1ec4454ee8437fa58897edd536c9d42"},
      {.name = "gemm_smoke_1472",
       .words = {"--workload", "gemm-smoke"},
       .tiles = "1472",
       .status = 0,
       .out = {"gemmNumericalChecks=138674176 numericalTest=PASS", "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "afbe6e2194665236dd49b6635de5d6f0787837295c99175367171efbda5b1e5c"},
      {.name = "siglip_attention_benchmark_1472",
       .words = {"--workload", "siglip-attention-benchmark"},
       .tiles = "1472",
       .status = 0,
       .out = {"attentionNumericalChecks=839808 expected=0.999756 maxError=0.000244 numericalTest=PASS",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "8fa8b946a98768642d10be0ded91e990a88517123784b09bebad99f907e09ef0"},
      {.name = "diagnostic_1472",
       .words = {"--workload", "diagnostic"},
       .tiles = "1472",
       .status = 0,
       .out = {"package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "574b71cd44c09d779ca36146a8cf33ed6dc3ce08e9527f3c47b9d11c6c86d974"},
      {.name = "mlp_smoke_1472",
       .words = {"--workload", "mlp-smoke"},
       .tiles = "1472",
       .status = 0,
       .out = {"mlpNumericalChecks=94208 maximumAbsoluteError<=0.000122 numericalTest=PASS",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "4b661695942ac4dc73e3bbb1b75681a5da634965b1843723b44a7f4e599fcfb6"},
      {.name = "attention_smoke_1472",
       .words = {"--workload", "attention-smoke"},
       .tiles = "1472",
       .status = 0,
       .out = {"attentionNumericalChecks=4896 maxError=0.000070 rmsError=0.000014 numericalTest=PASS",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "8990b22dc03d70bb461ed6695165ccf05b48e0d905534a8d5730b32d788300b7"},
      {.name = "gemm_benchmark_1472",
       .words = {"--workload", "gemm-benchmark"},
       .tiles = "1472",
       .status = 0,
       .out = {"workload=gemm-f16-r131072-k64-c64 benchmark=gemm-f16 rows=131072 inner=64 columns=64 "
               "activeTiles=1472 executionTiles=1472 inputBytes=33554432 weightBytes=6029312 cycles=5834 "
               "minimumTileCycles=5802 deviceMicroseconds=3.889 tflops=276.073 peakTflops=282.624 "
               "efficiencyPercent=97.68 maximumAbsoluteError=0.000000",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "02ff204bc0568c0396d29b2eec323f19b674185d91d866be79b3415a4ce213fe"},
      {.name = "batched_gemm_smoke_1472",
       .words = {"--workload", "batched-gemm-smoke"},
       .tiles = "1472",
       .status = 1,
       .out = {},
       // Its output alone needs more than a tile's memory: the planner refuses it before any file.
       .err = {"Error: mid-level lowering failed: operation OperationId(0) has no candidate within tile SRAM "
               "(smallest rejected peak: standard 174808 bytes plus 49152 bytes package support, interleaved "
               "589824 bytes, simultaneous tensor total 756440 bytes, contiguous-standard overflow 0 bytes)"},
       .digest = ""},
      {.name = "stress_random_1472",
       .words = {"--workload", "exchange-stress"},
       .tiles = "1472",
       .status = 0,
       .out = {"package={package} seed=0x5458553231000001 exchangeCases=128 hardwareTest=PASS"},
       .err = {"exchangeStress seed=0x5458553231000001 pattern=random cases=128 transfers=546 activeTiles=1472 "
               "maxWords=256 maxTransfers=8 maxComputeDelay=2048"},
       .digest = "35f3437f5983160a3fb5e1544de456aedeb3e5515d6b5412e8ef2d88689619b8"},
      {.name = "stress_overlap_1472",
       .words = {"--workload", "exchange-stress", "--exchange-pattern", "overlap"},
       .tiles = "1472",
       .status = 0,
       .out = {"package={package} seed=0x5458553231000001 exchangeCases=128 hardwareTest=PASS"},
       .err = {"exchangeStress seed=0x5458553231000001 pattern=overlap cases=128 transfers=256 activeTiles=1472 "
               "maxWords=256 maxTransfers=8 maxComputeDelay=2048"},
       .digest = "51b7a11bfd05cec71c608bd2e6d2e8b08af5223dadfd5776c49d4d48a84fa00b"},
      {.name = "stress_wide_1472",
       .words = {"--workload", "exchange-stress", "--exchange-pattern", "wide", "--exchange-cases", "16"},
       .tiles = "1472",
       .status = 0,
       .out = {"package={package} seed=0x5458553231000001 exchangeCases=16 hardwareTest=PASS"},
       .err = {"exchangeWide hardwareReadback=PASS spans=24 words=6144"},
       .digest = "4688cbb40138c4bdccf7c6d358d054e47091e1ac11901d6a4e39ed61aba38495"},
      {.name = "siglip_mlp_benchmark_noprofile_1472",
       .words = {"--workload", "siglip-mlp-benchmark", "--no-profile"},
       .tiles = "1472",
       .status = 0,
       .out = {"workload=siglip-mlp-f16-b4-t729-d1152-h4304-n1 benchmark=siglip-mlp-f16 batch=4 tokens=729 "
               "dimension=1152 hiddenDimension=4304 blocks=1 biases=false profiling=false "
               "maximumAbsoluteError<=0.007813",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "f9d6a5bb1255cc99c66c3653908aee7734eb8b718aeb460055155bcb601ebbd5"},
      {.name = "gemm_smoke_replay0_1472",
       .words = {"--workload", "gemm-smoke", "--exchange-replay-phase", "0"},
       .tiles = "1472",
       .status = 0,
       .out = {"package={package} exchangeReplayPhase=0 hardwareTest=PASS"},
       .err = {"exchangeReplay phase=0 transfers=7360 activeTiles=1472 overlappingTiles=1472 eventCycles=20463 "
               "touchedSpans=10298",
               "exchangeReplay phase=0 sampledWords=8192"},
       .digest = "3454fb229ea6b87078c7645e5269f067fa5fe1812cbf5419821aaf90febe90dc"},
      {.name = "siglip_attention_benchmark_noprofile_1472",
       .words = {"--workload", "siglip-attention-benchmark", "--no-profile"},
       .tiles = "1472",
       .status = 0,
       .out = {"attentionNumericalChecks=839808 expected=0.999756 maxError=0.000244 numericalTest=PASS",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "cc7722bcec6a136a5f6a882e24c7d3c34d6d8de6571b1d370b839f48106e05e7"},
      {.name = "mlp_smoke_diagnostic_run_1472",
       .words = {"--workload", "mlp-smoke", "--diagnostic-run"},
       .tiles = "1472",
       .status = 0,
       .out = {"checkpoint=0 operation=0 tensors=1 samples=256 maximumAbsoluteError<=0.000977",
               "checkpoint=1 operation=1 tensors=1 samples=256 maximumAbsoluteError<=0.000977",
               "checkpoint=2 operation=2 tensors=1 samples=256 maximumAbsoluteError<=0.000977",
               "checkpoint=3 operation=3 tensors=1 samples=256 maximumAbsoluteError<=0.000977",
               "diagnosticCheckpoints=4 sampleLimit=256 numericalTest=PASS",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "6e14651007f675f0e3743af98349a5e8eea6521cc9383d5bc1fb9f54adf05477"},
      {.name = "mlp_smoke_inspect_1472",
       .words = {"--workload", "mlp-smoke", "--inspect-exchanges"},
       .tiles = "1472",
       .status = 0,
       .out = {"exchangeRows=4416 counts=[send, sendoff, sendpic, sendpicp, standaloneControl, unknown]=[7366, "
               "6, "
               "1010, 0, 28518, 0] longest=[(21, 2158, 49, 376832, [4, 0, 1, 0, 12, 0]), (21, 2150, 4, 376832, "
               "[4, "
               "0, 1, 0, 12, 0]), (21, 2149, 61, 376832, [4, 0, 1, 0, 12, 0]), (20, 2182, 2, 376832, [4, 0, 1, "
               "0, "
               "11, 0]), (20, 2174, 480, 376832, [4, 0, 0, 0, 13, 0]), (20, 2174, 992, 376832, [4, 0, 0, 0, 13, "
               "0]), (20, 2174, 736, 376832, [4, 0, 0, 0, 13, 0]), (20, 2171, 420, 376832, [4, 0, 0, 0, 13, "
               "0]), "
               "(20, 2171, 676, 376832, [4, 0, 0, 0, 13, 0]), (20, 2171, 932, 376832, [4, 0, 0, 0, 13, 0]), "
               "(20, "
               "2170, 33, 376832, [4, 0, 1, 0, 11, 0]), (20, 2170, 417, 376832, [4, 0, 0, 0, 13, 0]), (20, "
               "2170, "
               "673, 376832, [4, 0, 0, 0, 13, 0]), (20, 2170, 929, 376832, [4, 0, 0, 0, 13, 0]), (20, 2168, "
               "808, "
               "376832, [4, 0, 0, 0, 13, 0]), (20, 2168, 296, 376832, [4, 0, 0, 0, 13, 0])]"},
       .err = {},
       .digest = "4b661695942ac4dc73e3bbb1b75681a5da634965b1843723b44a7f4e599fcfb6"},
      {.name = "gemm_smoke_64",
       .words = {"--workload", "gemm-smoke"},
       .tiles = "64",
       .status = 0,
       .out = {"gemmNumericalChecks=262144 numericalTest=PASS", "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "3d4ccd398bab4538f7b23199f2ffa35a7d94fb1b4cbe3cede943779848835ad8"},
      {.name = "diagnostic_64",
       .words = {"--workload", "diagnostic"},
       .tiles = "64",
       .status = 0,
       .out = {"package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "574b71cd44c09d779ca36146a8cf33ed6dc3ce08e9527f3c47b9d11c6c86d974"},
      {.name = "mlp_smoke_64",
       .words = {"--workload", "mlp-smoke"},
       .tiles = "64",
       .status = 0,
       .out = {"mlpNumericalChecks=4096 maximumAbsoluteError<=0.000122 numericalTest=PASS",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "8bef2e1c3afbebece974d6826b442ff7b90e69db0f09dd55f32e9ddf75deaa79"},
      {.name = "attention_smoke_64",
       .words = {"--workload", "attention-smoke"},
       .tiles = "64",
       .status = 0,
       .out = {"attentionNumericalChecks=4896 maxError=0.000070 rmsError=0.000014 numericalTest=PASS",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "8fad373e94ebb73f94b7b0c2bb4374024d664e6bcac7caba0098056ef101a2c1"},
      {.name = "batched_gemm_smoke_64",
       .words = {"--workload", "batched-gemm-smoke"},
       .tiles = "64",
       .status = 0,
       .out = {"gemmNumericalChecks=786432 numericalTest=PASS", "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "a0bf1cf82bc7f3db4ed9a9be8ceca309a477564b0c94a8359f9b63f58670a70f"},
      // Every element of each [64, 64] result is compared, so the kernel's last bits show in the errors.
      {.name = "mlp_smoke_diagnostic_run_64",
       .words = {"--workload", "mlp-smoke", "--diagnostic-run", "--diagnostic-samples", "4096"},
       .tiles = "64",
       .status = 0,
       .out = {"checkpoint=0 operation=0 tensors=1 samples=4096 maximumAbsoluteError<=0.000977",
               "checkpoint=1 operation=1 tensors=1 samples=4096 maximumAbsoluteError<=0.000977",
               "checkpoint=2 operation=2 tensors=1 samples=4096 maximumAbsoluteError<=0.000977",
               "checkpoint=3 operation=3 tensors=1 samples=4096 maximumAbsoluteError<=0.000977",
               "diagnosticCheckpoints=4 sampleLimit=4096 numericalTest=PASS",
               "package={package} tiles=1472 hardwareTest=PASS"},
       .err = {},
       .digest = "b10441522dec92074e1684a5439a503423500bedafbf27d048ed52f13562d6e5"},

  };
  return all;
}

INSTANTIATE_TEST_SUITE_P(Roads, FullSize, ::testing::ValuesIn(roads()),
                         [](const ::testing::TestParamInfo<Road>& param) { return param.param.name; });

}  // namespace
}  // namespace brakkel
