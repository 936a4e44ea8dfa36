// Kernel family rules of the calling convention and the scalar argument evaluation.
#include "txu_codegen/kernel/abi/kernel_abi.hpp"

#include <utility>

#include "txu_codegen/internal/overloaded.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::kernel::abi {

using low::call::KernelAbiError;
using low::graph::KernelRun;
using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::operators::GemmKernelMode;
using mid::operators::GemmWeightLoad;
using mid::operators::TileKernelSpec;
using txu_codegen::internal::OneOf;

namespace {

using S = ScalarValue;

// The product of the stored sizes of the output view's extents (1 for none), if it fits 32 bits.
std::optional<std::uint32_t> output_elements(const KernelRun& run) {
  // The empty product is 1, so an output with no extents counts as one element.
  std::uint32_t count = 1;
  for (const auto& extent : run.output.extents) {
    // Any step that overflows 32 bits makes the whole count absent; callers turn that into an
    // overflow error.
    auto product = zelvor::checked_mul<std::uint32_t>(count, extent.stored());
    if (!product) return std::nullopt;
    count = *product;
  }
  return count;
}

std::string_view cast_symbol(const Precision& from, const Precision& to) {
  // Equal precisions need no conversion; otherwise the source kind selects the pair, and a target
  // other than the first one named falls to the second, e.g. F16 to F32 gives the f16-to-f32
  // routine.
  if (from == to) return "zelvor_cast_identity";
  using K = Precision::Kind;
  switch (from.kind()) {
    case K::F8F143:
      return to.kind() == K::F16 ? "zelvor_cast_f8_f16" : "zelvor_cast_f8_f32";
    case K::F16:
      return to.kind() == K::F8F143 ? "zelvor_cast_f16_f8" : "zelvor_cast_f16_f32";
    case K::F32:
      return to.kind() == K::F8F143 ? "zelvor_cast_f32_f8" : "zelvor_cast_f32_f16";
  }
  // Reached only if the source kind is none of the three handled.
  return "zelvor_cast_identity";
}

bool is_amp(const ElementOrder& order, AmpOrder amp) { return order.as_amp() == amp; }

bool is_block_major_matrix(const ElementOrder& order) {
  auto block = order.as_block_major();
  return block.has_value() && block->kind == BlockMajorOrder::Kind::Matrix;
}

// The family rule: symbol, pointer count, scalar codes and availability.
std::expected<KernelAbi, KernelAbiError> family_rule(const KernelRun& run) {
  // Each family yields its symbol (none where the family has no symbol of its own), its
  // pointer-operand count, the scalar codes passed after the pointers, and whether the kernel is
  // unavailable.
  const TileKernelSpec& spec = run.spec();
  const auto& requirements = run.requirements();
  const Precision output = requirements.output.precision;
  const bool output_f16 = output.kind() == Precision::Kind::F16;

  using Result = std::expected<KernelAbi, KernelAbiError>;
  return spec.visit(
      [](const TileKernelSpec::FillZero&) -> Result {
        // A fill takes no pointer operands, only its chunk count and tail-word count.
        return KernelAbi{"zelvor_fill_zero_u64", 0, {S::FillChunks, S::FillTailWords}, false};
      },
      [&](const TileKernelSpec::Gemm& gemm) -> Result {
        if (requirements.accesses.size() != 2) return std::unexpected(KernelAbiError::RequirementMismatch{});
        // Only an F16 multiply may use a weight load other than the standard one.
        if (gemm.multiply.kind() != Precision::Kind::F16 && gemm.weights != GemmWeightLoad::Standard) {
          return std::unexpected(KernelAbiError::RequirementMismatch{});
        }
        // An F8 GEMM gets a named symbol chosen by mode plus the scale exponent, and is marked
        // unavailable; other GEMMs have no symbol and no scalars.
        if (gemm.multiply.kind() == Precision::Kind::F8F143) {
          return KernelAbi{
              gemm.mode == GemmKernelMode::Initialize ? "zelvor_gemm_f8_init" : "zelvor_gemm_f8_accumulate",
              2,
              {S::GemmScaleExponent},
              true};
        }
        return KernelAbi{std::nullopt, 2, {}, false};
      },
      [&](const TileKernelSpec::Gelu&) -> Result {
        // The tanh-approximation GELU needs exactly one F16 input with the output's layout and an
        // F16 output; anything else gets the placeholder symbol, marked unavailable.
        const bool supported = requirements.accesses.size() == 1 && output_f16 &&
                               requirements.accesses.front().format.precision.kind() == Precision::Kind::F16 &&
                               requirements.accesses.front().format.layout == requirements.output.layout;
        if (supported) return KernelAbi{"zelvor_gelu_tanh_approx_f16", 1, {S::OutputElements}, false};
        return KernelAbi{"zelvor_unsupported_gelu", 1, {S::OutputElements}, true};
      },
      [&](const TileKernelSpec::ReductionSum&) -> Result {
        if (!output_f16) return std::unexpected(KernelAbiError::RequirementMismatch{});
        return KernelAbi{"zelvor_reduce_sum_f16", 2, {S::ExtraPartials, S::OutputElements}, false};
      },
      [&](const TileKernelSpec::Add&) -> Result {
        // F8 output selects a placeholder symbol; every Add is marked unavailable regardless of
        // precision.
        std::string_view symbol = output.kind() == Precision::Kind::F8F143 ? "zelvor_unsupported_f8_kernel"
                                  : output_f16                             ? "zelvor_add_f16"
                                                                           : "zelvor_add_f32";
        return KernelAbi{symbol, 2, {S::OutputElements, S::Reserved15, S::Reserved16}, true};
      },
      [&](const TileKernelSpec::FlashAttention&) -> Result {
        // Flash attention is available only with F32 output and F16 on every input access.
        bool available = output.kind() == Precision::Kind::F32;
        for (const auto& access : requirements.accesses) {
          available = available && access.format.precision.kind() == Precision::Kind::F16;
        }
        return KernelAbi{std::nullopt, 3, {}, !available};
      },
      [](const TileKernelSpec::AttentionSoftmax& softmax) -> Result {
        KernelAbi abi{std::nullopt, 1, {}, false};
        // Row count and key columns are passed only when padding makes the key columns differ from
        // the padded ones.
        if (softmax.key_columns != softmax.padded_key_columns) abi.scalars = {S::OutputRows, S::SoftmaxKeyColumns};
        return abi;
      },
      [](const TileKernelSpec::AttentionMerge&) -> Result {
        return KernelAbi{std::nullopt, 2, {S::MergeInitial, S::MergeFinalBlock, S::OutputRows}, false};
      },
      [](const TileKernelSpec::Cast& cast) -> Result {
        return KernelAbi{cast_symbol(cast.from, cast.to), 1, {S::OutputElements}, true};
      },
      [&](const TileKernelSpec::Rearrange& rearrange) -> Result {
        const ElementOrder& from = rearrange.from.order;
        const ElementOrder& to = rearrange.to.order;
        // Row-major to one of the three F16 target orders takes logical and physical sizes plus
        // the target code; the reverse direction from the two F16 AMP orders takes the matrix
        // count instead of a target.
        if (output_f16 && from.is_row_major() &&
            (is_amp(to, AmpOrder::Left) || is_amp(to, AmpOrder::TransposedRight) || is_block_major_matrix(to))) {
          return KernelAbi{std::nullopt,
                           1,
                           {S::LogicalRows, S::PhysicalRows, S::RearrangeTarget, S::LogicalColumns, S::PhysicalColumns},
                           false};
        }
        if (output_f16 && (is_amp(from, AmpOrder::TransposedLeft) || is_amp(from, AmpOrder::Output)) &&
            to.is_row_major()) {
          return KernelAbi{std::nullopt,
                           1,
                           {S::InputMatrices, S::LogicalRows, S::PhysicalRows, S::LogicalColumns, S::PhysicalColumns},
                           false};
        }
        return KernelAbi{"zelvor_rearrange", 1, {}, true};
      });
}

// The family's element-count rule: fills of whole 64-bit words, reductions of at least two partials
// over a multiple of 8 elements, GELU over an even count; the other families have none.
std::expected<void, KernelAbiError> element_count_rule(const KernelRun& run, const KernelAbi& abi) {
  using Result = std::expected<void, KernelAbiError>;
  // Runs after `family_rule`, whose symbols for fills, reductions and GELU are always set, so
  // `*abi.symbol` is present in these cases.
  return run.spec().visit(
      [&](const TileKernelSpec::FillZero& fill) -> Result {
        if (fill.bytes % 8 != 0)
          return std::unexpected(
              KernelAbiError::UnsupportedElementCount{.symbol = *abi.symbol, .count = fill.bytes, .divisor = 8});
        return {};
      },
      [&](const TileKernelSpec::ReductionSum& reduction) -> Result {
        auto count = output_elements(run);
        if (!count) return std::unexpected(KernelAbiError::ElementCountOverflow{});
        // E.g. 24 output elements with 3 partials pass; 20 elements or a single partial fail with
        // divisor 8.
        if (*count % 8 != 0 || reduction.partials < 2) {
          return std::unexpected(
              KernelAbiError::UnsupportedElementCount{.symbol = *abi.symbol, .count = *count, .divisor = 8});
        }
        return {};
      },
      [&](const TileKernelSpec::Gelu&) -> Result {
        auto count = output_elements(run);
        if (!count) return std::unexpected(KernelAbiError::ElementCountOverflow{});
        if (*count % 2 != 0)
          return std::unexpected(
              KernelAbiError::UnsupportedElementCount{.symbol = *abi.symbol, .count = *count, .divisor = 2});
        return {};
      },
      [](const OneOf<TileKernelSpec::Gemm, TileKernelSpec::Add, TileKernelSpec::FlashAttention,
                     TileKernelSpec::AttentionSoftmax, TileKernelSpec::AttentionMerge, TileKernelSpec::Cast,
                     TileKernelSpec::Rearrange> auto&) -> Result { return {}; });
}

}  // namespace

// The table is indexed by the code's underlying value, so its order follows the enumerator values.
void debug_format(std::string& out, ScalarValue code) {
  static constexpr std::string_view names[] = {
      "OutputElements",  "OutputRows",      "SoftmaxKeyColumns", "ExtraPartials", "GemmScaleExponent", "MergeInitial",
      "MergeFinalBlock", "FillChunks",      "FillTailWords",     "LogicalRows",   "PhysicalRows",      "InputMatrices",
      "LogicalColumns",  "PhysicalColumns", "RearrangeTarget",   "Reserved15",    "Reserved16"};
  out += names[static_cast<std::size_t>(code)];
}

void debug_format(std::string& out, const KernelAbi& abi) {
  zelvor::DebugStruct(out, "KernelAbi")
      .field("symbol", abi.symbol.has_value() ? std::optional<std::string>(std::string(*abi.symbol)) : std::nullopt)
      .field("pointer_operands", abi.pointer_operands)
      .field("scalars", abi.scalars)
      .field("unavailable", abi.unavailable)
      .finish();
}

// Checks in order: family rule, pointer count against the rule, one view per operand, then element
// count, and returns the first failure.
std::expected<KernelAbi, KernelAbiError> validate_kernel_run(const KernelRun& run) {
  ZELVOR_TRY_ASSIGN(auto abi, family_rule(run));
  if (run.operands.size() != abi.pointer_operands) {
    return std::unexpected(
        KernelAbiError::PointerArity{.expected = abi.pointer_operands, .actual = run.operands.size()});
  }
  for (std::size_t i = 0; i < run.operands.size(); ++i) {
    if (run.operands[i].views.size() != 1) return std::unexpected(KernelAbiError::FragmentedOperand{i});
  }
  ZELVOR_TRY(element_count_rule(run, abi));
  return abi;
}

// Produces one value per code, in the given order; the first code that cannot be evaluated fails
// the whole list.
std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(std::span<const ScalarValue> codes,
                                                                        const KernelRun& run) {
  const TileKernelSpec& spec = run.spec();
  const auto& extents = run.output.extents;
  const std::size_t rank = extents.size();
  auto elements = [&]() -> std::expected<std::uint32_t, KernelAbiError> {
    auto count = output_elements(run);
    if (!count) return std::unexpected(KernelAbiError::ElementCountOverflow{});
    return *count;
  };
  // The byte count a fill describes: a FillZero's bytes, else the output's bytes.
  auto fill_bytes = [&]() -> std::expected<std::uint32_t, KernelAbiError> {
    if (const auto* fill = spec.get_if<TileKernelSpec::FillZero>()) return fill->bytes;
    ZELVOR_TRY_ASSIGN(auto count, elements());
    auto bytes = zelvor::checked_mul<std::uint32_t>(count, run.requirements().output.precision.element_size());
    if (!bytes) return std::unexpected(KernelAbiError::ElementCountOverflow{});
    return *bytes;
  };

  std::vector<std::uint32_t> values;
  values.reserve(codes.size());
  for (ScalarValue code : codes) {
    // A code that does not apply to this run's family keeps this error, so mismatched codes fail
    // instead of yielding a zero.
    std::expected<std::uint32_t, KernelAbiError> value = std::unexpected(KernelAbiError::RequirementMismatch{});
    switch (code) {
      case S::OutputElements:
        value = elements();
        break;
      case S::OutputRows: {
        const auto order = run.requirements().output.layout.order;
        // The column dimension is skipped: the last extent normally, the second-to-last for the
        // two transposed orders; e.g. stored extents 4, 8, 16 give 32 rows, or 64 when transposed.
        const std::size_t c =
            is_amp(order, AmpOrder::TransposedLeft) || is_amp(order, AmpOrder::TransposedOutput) ? 2 : 1;
        if (rank < c) {
          value = std::unexpected(KernelAbiError::MissingGemmRows{});
          break;
        }
        std::uint64_t rows = 1;
        // The loop stops once the product passes 32 bits, and both that case and a zero extent are
        // reported as missing rows.
        for (std::size_t i = 0; i < rank && rows <= UINT32_MAX; ++i) {
          if (i != rank - c) rows *= extents[i].stored();
        }
        if (rows == 0 || rows > UINT32_MAX) {
          value = std::unexpected(KernelAbiError::MissingGemmRows{});
        } else {
          value = static_cast<std::uint32_t>(rows);
        }
        break;
      }
      case S::SoftmaxKeyColumns:
        if (const auto* softmax = spec.get_if<TileKernelSpec::AttentionSoftmax>()) value = softmax->key_columns;
        break;
      case S::ExtraPartials:
        if (const auto* reduction = spec.get_if<TileKernelSpec::ReductionSum>()) {
          // The count is passed as partials beyond the first, e.g. 3 partials give 2.
          value = static_cast<std::uint16_t>(reduction->partials - 1);
        }
        break;
      case S::GemmScaleExponent:
        if (const auto* gemm = spec.get_if<TileKernelSpec::Gemm>();
            gemm != nullptr && gemm->multiply.kind() == Precision::Kind::F8F143) {
          // A negative exponent is passed as its two's-complement bit pattern.
          value = static_cast<std::uint32_t>(static_cast<std::int32_t>(gemm->multiply.scale_exponent()));
        }
        break;
      case S::MergeInitial:
        if (const auto* merge = spec.get_if<TileKernelSpec::AttentionMerge>()) value = merge->initial ? 1U : 0U;
        break;
      case S::MergeFinalBlock:
        if (const auto* merge = spec.get_if<TileKernelSpec::AttentionMerge>()) value = merge->final_block ? 1U : 0U;
        break;
      case S::FillChunks:
        value = fill_bytes();
        // With 200 bytes this gives 4 chunks of 48 bytes, and the tail below gives (200 / 8) % 6 =
        // 1 word, covering 25 words in all.
        if (value) value = *value / 48;
        break;
      case S::FillTailWords:
        value = fill_bytes();
        if (value) value = (*value / 8) % 6;
        break;
      case S::LogicalRows:
        // Logical sizes are the extent's logical span, while the physical ones use the stored
        // size.
        if (rank >= 2) value = extents[rank - 2].logical_end - extents[rank - 2].start;
        break;
      case S::PhysicalRows:
        if (rank >= 2) value = extents[rank - 2].stored();
        break;
      case S::InputMatrices: {
        // Without a first operand view the code stays unresolved and fails as a mismatch.
        if (run.operands.empty() || run.operands.front().views.empty()) break;
        const auto& input = run.operands.front().views.front().extents;
        std::uint32_t matrices = 1;
        bool overflow = false;
        // Every extent but the last two is multiplied, so a rank-2 input counts as one matrix.
        for (std::size_t i = 0; i + 2 < input.size(); ++i) {
          auto product = zelvor::checked_mul<std::uint32_t>(matrices, input[i].stored());
          if (!product) {
            overflow = true;
            break;
          }
          matrices = *product;
        }
        if (overflow) {
          value = std::unexpected(KernelAbiError::ElementCountOverflow{});
        } else {
          value = matrices;
        }
        break;
      }
      case S::LogicalColumns:
        if (rank >= 1) value = extents[rank - 1].logical_end - extents[rank - 1].start;
        break;
      case S::PhysicalColumns:
        if (rank >= 1) value = extents[rank - 1].stored();
        break;
      case S::RearrangeTarget:
        if (const auto* rearrange = spec.get_if<TileKernelSpec::Rearrange>()) {
          const ElementOrder& to = rearrange->to.order;
          // The codes 0, 1 and 2 follow the three target orders that `family_rule` accepts for
          // row-major input.
          if (is_amp(to, AmpOrder::Left)) {
            value = 0U;
          } else if (is_amp(to, AmpOrder::TransposedRight)) {
            value = 1U;
          } else if (is_block_major_matrix(to)) {
            value = 2U;
          }
        }
        break;
      case S::Reserved15:
      case S::Reserved16:
        break;
    }
    ZELVOR_TRY(value);
    values.push_back(*value);
  }
  return values;
}

}  // namespace txu_codegen::kernel::abi
