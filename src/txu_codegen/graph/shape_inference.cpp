// Result shapes of GEMM, GeLU, broadcasting add, views and flash attention.
#include "txu_codegen/graph/shape_inference.hpp"
#include "zelvor/try.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace txu_codegen::graph {
namespace {

// Shared text for an operand position past the inputs or an operand without a recorded shape.
constexpr const char* kWrongArity = "wrong input arity";

// The shape of operand `index`, or nothing when the operand is missing or has no shape.
const TensorShape* operand_shape(std::span<const ValueId> inputs, const std::map<ValueId, TensorShape>& shapes,
                                 std::size_t index) {
  // Only the requested position is read, which is why extra operands never affect the result.
  if (index >= inputs.size()) return nullptr;
  auto found = shapes.find(inputs[index]);
  return found == shapes.end() ? nullptr : &found->second;
}

// The dimensions before the last `inner` ones, e.g. [2, 3, 4] with inner 2 gives [2]; callers
// check the rank first.
std::span<const std::uint32_t> leading(const TensorShape& shape, std::size_t inner) {
  return std::span<const std::uint32_t>(shape.dimensions).first(shape.rank() - inner);
}

std::expected<TensorShape, std::string> infer_gemm(const GemmOptions& options, const TensorShape* left,
                                                   const TensorShape* right) {
  if (left == nullptr || right == nullptr) return std::unexpected(kWrongArity);
  const std::size_t r = left->rank();
  const std::size_t s = right->rank();
  if (r < 2 || s < 2) return std::unexpected("GEMM inputs must have rank at least two");
  // A transpose swaps which of the last two axes is the outer one: left [2, 4, 3] transposed gives
  // rows 3 and inner 4, right [5, 4] transposed gives inner 4 and columns 5, for [2, 3, 5].
  const std::size_t t = options.transpose_left ? 1 : 0;
  const std::size_t u = options.transpose_right ? 1 : 0;
  const std::uint32_t rows = (*left)[r - 2 + t];
  const std::uint32_t left_inner = (*left)[r - 1 - t];
  const std::uint32_t right_inner = (*right)[s - 2 + u];
  const std::uint32_t columns = (*right)[s - 1 - u];
  if (left_inner != right_inner) return std::unexpected("GEMM inner dimensions do not match");
  // Batch dimensions follow the numpy rule and the two matrix axes are appended after them, so the
  // result rank is the larger batch rank plus two.
  ZELVOR_TRY_ASSIGN(auto batch, broadcast(leading(*left, 2), leading(*right, 2)));
  batch.dimensions.push_back(rows);
  batch.dimensions.push_back(columns);
  return batch;
}

// Reinterprets the bits as binary32; NaN, both infinities, both zeros and negatives fail, while
// subnormals pass.
bool finite_positive(std::uint32_t bits) {
  const float value = std::bit_cast<float>(bits);
  return std::isfinite(value) && value > 0.0F;
}

std::expected<TensorShape, std::string> infer_attention(const AttentionOptions& options, const TensorShape* query,
                                                        const TensorShape* key, const TensorShape* value) {
  if (query == nullptr || key == nullptr || value == nullptr) return std::unexpected(kWrongArity);
  const std::size_t a = query->rank();
  const std::size_t b = key->rank();
  const std::size_t c = value->rank();
  if (a < 2 || b < 2 || c < 2) return std::unexpected("FlashAttention inputs must have rank at least two");
  // Query and key share the last (head) dimension and key and value share the second-to-last
  // (sequence) dimension; the value's last dimension is free.
  if ((*query)[a - 1] != (*key)[b - 1] || (*key)[b - 2] != (*value)[c - 2]) {
    return std::unexpected("FlashAttention head or sequence dimensions do not match");
  }
  // Runs after the rank and dimension checks, so shape errors are reported first; the default
  // scale kind skips it.
  if (options.scale.kind == AttentionScale::Kind::ValueBits && !finite_positive(options.scale.bits)) {
    return std::unexpected("attention scale must be finite and positive");
  }
  // Key and value batches are combined first, so a key/value clash is reported before any query
  // clash.
  ZELVOR_TRY_ASSIGN(auto inner, broadcast(leading(*key, 2), leading(*value, 2)));
  ZELVOR_TRY_ASSIGN(auto batch, broadcast(leading(*query, 2), inner.dimensions));
  // The result is the batch, then the query's sequence length, then the value width: q [8, 128,
  // 64] and v [8, 256, 32] give [8, 128, 32].
  batch.dimensions.push_back((*query)[a - 2]);
  batch.dimensions.push_back((*value)[c - 1]);
  return batch;
}

}  // namespace

std::expected<TensorShape, std::string> broadcast(std::span<const std::uint32_t> left,
                                                  std::span<const std::uint32_t> right) {
  // The result has the larger rank; e.g. [4, 1, 3] against [5, 1] pads the right to [1, 5, 1] and
  // gives [4, 5, 3].
  const std::size_t n = std::max(left.size(), right.size());
  std::vector<std::uint32_t> result(n);
  for (std::size_t position = 0; position < n; ++position) {
    // Align both lists at their last dimension; missing leading dimensions count as 1.
    const std::size_t left_pad = n - left.size();
    const std::size_t right_pad = n - right.size();
    const std::uint32_t l = position < left_pad ? 1 : left[position - left_pad];
    const std::uint32_t r = position < right_pad ? 1 : right[position - right_pad];
    // Positions run outermost first, so the first failure returned is the outermost one.
    if (l != r && l != 1 && r != 1) {
      return std::unexpected(fmt::format("dimensions {} and {} cannot be broadcast", l, r));
    }
    // The larger side wins, which is the non-1 side when one is 1 and gives 1 for 0 against 1.
    result[position] = std::max(l, r);
  }
  return TensorShape(std::move(result));
}

std::expected<TensorShape, std::string> infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
                                                    const std::map<ValueId, TensorShape>& shapes) {
  // Each kind asks only for its own positions, so a kind with fewer operands ignores the rest.
  auto operand = [&](std::size_t index) { return operand_shape(inputs, shapes, index); };
  return std::visit(
      [&](const auto& payload) -> std::expected<TensorShape, std::string> {
        using Kind = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Kind, Gemm>) {
          return infer_gemm(payload.options, operand(0), operand(1));
        } else if constexpr (std::is_same_v<Kind, Gelu>) {
          const TensorShape* x = operand(0);
          if (x == nullptr) return std::unexpected(kWrongArity);
          return *x;
        } else if constexpr (std::is_same_v<Kind, Add>) {
          const TensorShape* left = operand(0);
          const TensorShape* right = operand(1);
          if (left == nullptr || right == nullptr) return std::unexpected(kWrongArity);
          return broadcast(left->dimensions, right->dimensions);
        } else if constexpr (std::is_same_v<Kind, View>) {
          const TensorShape* x = operand(0);
          if (x == nullptr) return std::unexpected(kWrongArity);
          std::optional<TensorShape> output = payload.view.output_shape(*x);
          if (!output) return std::unexpected("view axes, factor, or output dimensions are invalid");
          return *std::move(output);
        } else if constexpr (std::is_same_v<Kind, FlashAttention>) {
          return infer_attention(payload.options, operand(0), operand(1), operand(2));
        } else {
          static_assert(std::is_same_v<Kind, Repeat>);
          // Repeat always fails here; its results are not produced by this inference.
          return std::unexpected("repeat result shapes are defined by carried values");
        }
      },
      kind);
}

}  // namespace txu_codegen::graph
