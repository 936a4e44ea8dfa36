// The option cross-checks.
#include "brakkel/option_checks.hpp"

#include <cstdint>

#include "brakkel/option_defaults.hpp"
#include "zelvor/integer.hpp"

namespace brakkel {
namespace {

// Four times this or more does not fit the 32-bit MLP hidden dimension.
constexpr std::uint32_t mlp_dim_limit = 0x40000000;

// Wraps the message in an error with no cause.
zelvor::Result<void> fail(const char* message) { return std::unexpected(zelvor::Error(message)); }

// The workloads whose runners profile: they take --profile-output and --no-profile.
bool takes_profile_options(Workload workload) {
  // The switch has no default, so compilers that warn on unhandled enumerators flag a new Workload
  // here. The return after it covers a value outside the enumerators.
  switch (workload) {
    case Workload::AttentionSmoke:
    case Workload::GemmBenchmark:
    case Workload::SiglipMlpBenchmark:
    case Workload::SiglipAttentionBenchmark:
      return true;
    case Workload::Diagnostic:
    case Workload::GemmSmoke:
    case Workload::BatchedGemmSmoke:
    case Workload::MlpSmoke:
    case Workload::ExchangeStress:
      return false;
  }
  return false;
}

// The numerical smoke checks, which read the logical storage of a package compiled by this run.
bool is_numerical_smoke(Workload workload) {
  switch (workload) {
    case Workload::GemmSmoke:
    case Workload::BatchedGemmSmoke:
    case Workload::MlpSmoke:
      return true;
    case Workload::Diagnostic:
    case Workload::AttentionSmoke:
    case Workload::GemmBenchmark:
    case Workload::SiglipMlpBenchmark:
    case Workload::SiglipAttentionBenchmark:
    case Workload::ExchangeStress:
      return false;
  }
  return false;
}

}  // namespace

zelvor::Result<void> check_arguments(const Arguments& a) {
  // This check comes first, so a diagnostic run on the diagnostic workload reports this error even
  // when its sample count is also zero.
  if (a.diagnostic_run && a.workload == Workload::Diagnostic) {
    return fail("--diagnostic-run requires a computational workload");
  }
  // A zero sample count is rejected only when a diagnostic run was asked for.
  if (a.diagnostic_run && a.diagnostic_samples == 0) return fail("--diagnostic-samples must be nonzero");
  if (a.exchange_replay_phase && a.exchange_replay_samples == 0) {
    return fail("--exchange-replay-samples must be nonzero");
  }
  if (a.diagnostic_run && a.profile_output) return fail("--diagnostic-run cannot be combined with --profile-output");
  // Only the four workloads listed in takes_profile_options accept these options.
  if ((a.profile_output || a.no_profile) && !takes_profile_options(a.workload)) {
    return fail("--profile-output and --no-profile require a benchmark workload");
  }
  if (a.exchange_diagnostic_case && a.workload != Workload::ExchangeStress) {
    return fail("--exchange-diagnostic-case requires --workload exchange-stress");
  }
  // A shape option counts as given when it differs from its default, so passing a default value
  // explicitly is accepted. The hidden dimension counts as given whenever it is set at all.
  if (a.workload != Workload::SiglipMlpBenchmark &&
      (a.mlp_batch != default_mlp_batch || a.mlp_tokens != default_mlp_tokens || a.mlp_dim != canonical_mlp_dim ||
       a.mlp_hidden_dim || a.mlp_blocks != default_mlp_blocks)) {
    return fail("--mlp-* shape options require --workload siglip-mlp-benchmark");
  }
  // A reused package lacks the logical storage that these smoke checks read.
  if (a.reuse_package && is_numerical_smoke(a.workload)) {
    return fail("numerical smoke tests require compilation to retain logical storage metadata; omit --reuse-package");
  }
  if (a.workload != Workload::GemmBenchmark &&
      (a.benchmark_rows != default_benchmark_rows || a.benchmark_inner != default_benchmark_inner ||
       a.benchmark_columns != default_benchmark_columns)) {
    return fail("--benchmark-* shape options require --workload gemm-benchmark");
  }
  if (a.workload != Workload::SiglipAttentionBenchmark &&
      (a.attention_batch != default_attention_batch || a.attention_heads != default_attention_heads)) {
    return fail("--attention-* shape options require --workload siglip-attention-benchmark");
  }
  // Unlike the other failures, this error carries a cause. For example, 65536 tiles fails and
  // 65535 passes.
  if (!zelvor::checked_u16(a.tiles)) {
    return std::unexpected(
        zelvor::Error("tile count exceeds u16", zelvor::Error("out of range integral type conversion attempted")));
  }
  // This runs for every workload, and the defaults 1 and 16 give 16. For example, 65536 × 65536 =
  // 2^32 overflows, while 65536 × 65535 = 4294901760 fits. A zero in either count makes the
  // product zero.
  auto const heads = zelvor::checked_mul(a.attention_batch, a.attention_heads);
  if (!heads) return fail("attention batch/head count overflow");
  if (*heads == 0) return fail("--attention-batch and --attention-heads must be nonzero");
  // This applies only when the hidden dimension is neither given nor the canonical default,
  // because then it becomes four times the model dimension. For example, 1073741824 × 4 = 2^32
  // does not fit, while 1073741823 × 4 = 4294967292 does.
  if (!a.mlp_hidden_dim && a.mlp_dim != canonical_mlp_dim && a.mlp_dim >= mlp_dim_limit) {
    return fail("MLP dimension overflow");
  }
  return {};
}

}  // namespace brakkel
