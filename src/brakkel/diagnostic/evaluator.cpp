// Host references of the graph operations. Float operations keep the order written here (the build
// does not contract multiplies and adds), so references are reproducible bit for bit except for
// the BLAS library's GEMM accumulation order.
#include "brakkel/diagnostic/evaluator.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <cblas.h>

#include "brakkel/element_blocks.hpp"
#include "brakkel/half.hpp"
#include "zelvor/try.hpp"

namespace brakkel::diagnostic {
namespace {

namespace graph = txu_codegen::graph;
using Dimensions = std::vector<std::uint32_t>;

// The single error text that broadcast_shape, add and gemm return for any broadcast they cannot
// evaluate.
zelvor::Error incompatible_broadcast() { return zelvor::Error("diagnostic broadcast shapes are incompatible"); }

// The product of the dimensions. An empty span gives 1, a scalar; any zero dimension gives 0.
std::size_t element_count(std::span<const std::uint32_t> dimensions) {
  std::size_t count = 1;
  for (std::uint32_t const d : dimensions) count *= d;
  return count;
}

// True when an operand with a zero dimension is broadcast into a result that has elements: the
// element loop would read values the operand does not have.
bool broadcast_reads_missing(std::span<const std::uint32_t> operand, std::span<const std::uint32_t> result) {
  // Worked case: broadcast_shape accepts {0} against {1} and yields {1}. That result has one
  // element while the operand has none, so the check reports it. An empty result reads nothing and
  // is never rejected here.
  if (element_count(result) == 0) return false;
  return element_count(operand) == 0;
}

// Per result axis, the stride of the operand aligned to the right of the result, 0 where the
// operand broadcasts (dimension 1 or a missing axis).
std::vector<std::size_t> broadcast_strides(std::span<const std::uint32_t> operand,
                                           std::span<const std::uint32_t> result) {
  // The caller must pass a result at least as long as the operand, or skip underflows.
  // broadcast_shape output always has the larger rank, so its results qualify. Example: operand
  // {3, 1} into result {2, 3, 4} gives strides {0, 1, 0}, so the leading and trailing axes reuse
  // the same operand elements.
  std::vector<std::size_t> strides(result.size(), 0);
  std::size_t const skip = result.size() - operand.size();
  std::size_t stride = 1;
  for (std::size_t axis = operand.size(); axis-- > 0;) {
    if (operand[axis] != 1) strides[skip + axis] = stride;
    stride *= operand[axis];
  }
  return strides;
}

HostTensor zeros(Dimensions dimensions) {
  HostTensor tensor;
  // The count is taken before the dimensions are moved into the shape, because the vector is empty
  // after the move.
  std::size_t const count = element_count(dimensions);
  tensor.shape = graph::TensorShape(std::move(dimensions));
  tensor.values.assign(count, 0.0F);
  return tensor;
}

bool fits_blas_int(std::uint32_t value) {
  // Each dimension handed to cblas_sgemm must fit its signed blasint parameter; this compares
  // against that type's maximum.
  return value <= static_cast<std::uint32_t>(std::numeric_limits<blasint>::max());
}

zelvor::Result<HostTensor> gemm(const HostTensor& left, const HostTensor& right, const graph::GemmOptions& options) {
  std::span<const std::uint32_t> const l = left.shape.dimensions;
  std::span<const std::uint32_t> const r = right.shape.dimensions;
  if (l.size() < 2 || r.size() < 2) {
    return std::unexpected(zelvor::Error("GEMM diagnostic operands must have rank at least two"));
  }
  std::uint32_t const a = l[l.size() - 2];
  std::uint32_t const b = l[l.size() - 1];
  std::uint32_t const c = r[r.size() - 2];
  std::uint32_t const d = r[r.size() - 1];
  bool const tl = options.transpose_left;
  bool const tr = options.transpose_right;
  // The stored left matrix is a × b and the right c × d. A transpose swaps which stored axis is
  // the row count and which is the shared inner axis. Example: left {4, 3} with transpose_left
  // gives m = 3 and inner 4.
  std::uint32_t const m = tl ? b : a;
  std::uint32_t const left_inner = tl ? a : b;
  std::uint32_t const n = tr ? c : d;
  std::uint32_t const right_inner = tr ? d : c;
  if (left_inner != right_inner) return std::unexpected(zelvor::Error("GEMM diagnostic inner dimensions differ"));
  std::uint32_t const k = left_inner;

  std::span<const std::uint32_t> const left_batch = l.first(l.size() - 2);
  std::span<const std::uint32_t> const right_batch = r.first(r.size() - 2);
  // Only the leading batch axes broadcast. Example: left {2, 3, 4} and right {4, 5} give batch
  // {2}, with right stride 0, so both batch entries multiply the same right matrix into a {2, 3,
  // 5} result. Rank-two operands give an empty batch with count 1.
  ZELVOR_TRY_ASSIGN(auto batch, broadcast_shape(left_batch, right_batch));
  if (broadcast_reads_missing(left_batch, batch) || broadcast_reads_missing(right_batch, batch)) {
    return std::unexpected(incompatible_broadcast());
  }
  std::size_t const batch_count = element_count(batch);
  std::vector<std::size_t> const left_strides = broadcast_strides(left_batch, batch);
  std::vector<std::size_t> const right_strides = broadcast_strides(right_batch, batch);

  Dimensions result_dimensions = batch;
  result_dimensions.push_back(m);
  result_dimensions.push_back(n);
  HostTensor result = zeros(std::move(result_dimensions));

  std::size_t const left_matrix = static_cast<std::size_t>(a) * b;
  std::size_t const right_matrix = static_cast<std::size_t>(c) * d;
  std::size_t const result_matrix = static_cast<std::size_t>(m) * n;
  for (std::size_t t = 0; t < batch_count; ++t) {
    // Turns the batch position into coordinates, and through the strides into matrix indices of
    // each operand. Those indices are scaled by the stored matrix size when the pointers are
    // formed.
    std::vector<std::uint32_t> const coordinates = decode_index(t, batch);
    std::size_t left_offset = 0;
    std::size_t right_offset = 0;
    for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
      left_offset += coordinates[axis] * left_strides[axis];
      right_offset += coordinates[axis] * right_strides[axis];
    }
    if (!fits_blas_int(a) || !fits_blas_int(b) || !fits_blas_int(n) || !fits_blas_int(d)) {
      return std::unexpected(zelvor::Error("out of range integral type conversion attempted"));
    }
    // The BLAS library rejects zero leading dimensions; an empty product leaves the zeros.
    if (m == 0 || n == 0 || k == 0) continue;
    // Leading dimensions are the stored row widths, b for left, d for right and n for the result,
    // whichever transpose applies. The BLAS library then reads the transposed view itself.
    cblas_sgemm(CblasRowMajor, tl ? CblasTrans : CblasNoTrans, tr ? CblasTrans : CblasNoTrans, static_cast<blasint>(m),
                static_cast<blasint>(n), static_cast<blasint>(k), 1.0F, left.values.data() + left_offset * left_matrix,
                static_cast<blasint>(b), right.values.data() + right_offset * right_matrix, static_cast<blasint>(d),
                0.0F, result.values.data() + t * result_matrix, static_cast<blasint>(n));
  }
  return result;
}

HostTensor gelu(const HostTensor& input, zelvor::WorkerPool& pool) {
  float const cubic = std::bit_cast<float>(0x3D372713U);           // 0.044715
  float const sqrt_two_by_pi = std::bit_cast<float>(0x3F4C422AU);  // sqrt(2 / pi)
  HostTensor result;
  result.shape = input.shape;
  result.values.resize(input.values.size());
  // Each block writes only its own index range of result, so blocks run on the pool without
  // sharing any element.
  for_each_block(pool, input.values.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      float const x = input.values[i];
      // The tanh approximation is spelled out one operation per statement. That fixes the rounding
      // order: x³, times the cubic constant, plus x, times sqrt(2 / pi), then tanh, plus one,
      // times x / 2.
      float u = x * x;
      u = u * x;
      u = u * cubic;
      u = u + x;
      float const h = x * 0.5F;
      u = u * sqrt_two_by_pi;
      result.values[i] = (std::tanh(u) + 1.0F) * h;
    }
  });
  return result;
}

zelvor::Result<HostTensor> view(const HostTensor& input, const graph::view::AxisFactorView& axis_view) {
  // output_shape decides whether the view applies to this input; a rejected view becomes an error
  // rather than a guess.
  std::optional<graph::TensorShape> const shape = axis_view.output_shape(input.shape);
  if (!shape) return std::unexpected(zelvor::Error("invalid diagnostic view"));
  std::size_t const s = axis_view.split_axis;
  std::size_t const m = axis_view.merge_axis;
  std::uint32_t const split = (*shape)[s];
  HostTensor result;
  result.shape = *shape;
  // The result is sized from the input, since the view only moves elements, and the loop below
  // writes each input element to one output position.
  result.values.assign(input.values.size(), 0.0F);
  std::span<const std::uint32_t> const dims = shape->dimensions;
  std::size_t const count = element_count(input.shape.dimensions);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint32_t> coordinates = decode_index(i, input.shape.dimensions);
    std::uint32_t const q = coordinates[s];
    // Worked case: if the output split axis has length 2 and factor is 3, input coordinate 5 on
    // the split axis becomes 1 there. It adds 2 to the merge coordinate, which is first multiplied
    // by 3.
    coordinates[s] = q % split;
    coordinates[m] = q / split + coordinates[m] * axis_view.factor;
    std::size_t index = 0;
    // Row-major flattening over the output dimensions, last axis fastest.
    for (std::size_t axis = 0; axis < dims.size(); ++axis) index = index * dims[axis] + coordinates[axis];
    result.values[index] = input.values[i];
  }
  return result;
}

zelvor::Result<HostTensor> flash_attention(const HostTensor& query, const HostTensor& key, const HostTensor& value,
                                           const graph::AttentionOptions& options) {
  std::span<const std::uint32_t> const q = query.shape.dimensions;
  std::span<const std::uint32_t> const k = key.shape.dimensions;
  std::span<const std::uint32_t> const v = value.shape.dimensions;
  if (q.size() != 3) return std::unexpected(zelvor::Error("attention query must have rank three"));
  if (k.size() != 3) return std::unexpected(zelvor::Error("attention key must have rank three"));
  if (v.size() != 3) return std::unexpected(zelvor::Error("attention value must have rank three"));
  // Query and key share batch and width, key and value share batch and key count. Query is [batch,
  // queries, width], key [batch, keys, width] and value [batch, keys, columns].
  if (q[0] != k[0] || q[0] != v[0] || q[2] != k[2] || k[1] != v[1]) {
    return std::unexpected(zelvor::Error("attention diagnostic shapes are incompatible"));
  }
  std::size_t const batches = q[0];
  std::size_t const queries = q[1];
  std::size_t const keys = k[1];
  std::size_t const width = q[2];
  std::size_t const columns = v[2];
  // Either the exact float given by its bits, or 1 / sqrt(width); a width of 64 gives 0.125.
  float const scale = options.scale.kind == graph::AttentionScale::Kind::ValueBits
                          ? std::bit_cast<float>(options.scale.bits)
                          : 1.0F / std::sqrt(static_cast<float>(q[2]));

  HostTensor result = zeros({q[0], q[1], v[2]});
  // One score buffer of length keys is reused for every query row; only its first `used` entries
  // are valid for a row.
  std::vector<float> scores(keys);
  for (std::size_t b = 0; b < batches; ++b) {
    for (std::size_t i = 0; i < queries; ++i) {
      // Causal rows see keys up to their own position: query 0 uses key 0 only, query 3 uses keys
      // 0 to 3. The key count caps this when queries outnumber keys.
      std::size_t const used = options.causal ? std::min(i + 1, keys) : keys;
      float const* const query_row = query.values.data() + (b * queries + i) * width;
      for (std::size_t j = 0; j < used; ++j) {
        float const* const key_row = key.values.data() + (b * keys + j) * width;
        float dot = 0.0F;
        for (std::size_t e = 0; e < width; ++e) dot += query_row[e] * key_row[e];
        scores[j] = dot * scale;
      }
      // Subtracting the row maximum keeps each exp at or below 1, so large scores cannot overflow
      // before normalising.
      float maximum = -std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < used; ++j) {
        if (scores[j] > maximum) maximum = scores[j];
      }
      // With no keys the loops do nothing, sum stays -0.0 and is never divided by, and the output
      // row keeps the zeros from zeros.
      float sum = -0.0F;
      for (std::size_t j = 0; j < used; ++j) {
        scores[j] = std::exp(scores[j] - maximum);
        sum += scores[j];
      }
      float* const out = result.values.data() + (b * queries + i) * columns;
      for (std::size_t col = 0; col < columns; ++col) {
        float acc = 0.0F;
        for (std::size_t j = 0; j < used; ++j) {
          // Each weight is divided by the sum separately for every output element, which keeps a
          // fixed rounding order.
          acc += (scores[j] / sum) * value.values[(b * keys + j) * columns + col];
        }
        out[col] = acc;
      }
    }
  }
  return result;
}

const HostTensor& lookup(const ValueMap& values, graph::ValueId id) {
  auto const found = values.find(id);
  // The graph builder guarantees that every input is evaluated before it is read.
  assert(found != values.end());
  return found->second;
}

zelvor::Result<std::vector<HostTensor>> evaluate_one(const graph::Operation& operation,
                                                     const graph::ComputeGraph& graph, const ValueMap& values,
                                                     const PrecisionMap& precisions, zelvor::WorkerPool& pool) {
  // Wraps the one-tensor operations into the list form that evaluate_operations pairs with
  // operation.results, passing errors through unchanged.
  auto single = [](zelvor::Result<HostTensor> tensor) -> zelvor::Result<std::vector<HostTensor>> {
    ZELVOR_TRY(tensor);
    std::vector<HostTensor> results;
    results.push_back(std::move(*tensor));
    return results;
  };
  auto input = [&](std::size_t index) -> const HostTensor& { return lookup(values, operation.inputs[index]); };
  return std::visit(
      [&](const auto& kind) -> zelvor::Result<std::vector<HostTensor>> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, graph::Gemm>) {
          return single(gemm(input(0), input(1), kind.options));
        } else if constexpr (std::is_same_v<Kind, graph::Gelu>) {
          return single(gelu(input(0), pool));
        } else if constexpr (std::is_same_v<Kind, graph::Add>) {
          return single(add(input(0), input(1)));
        } else if constexpr (std::is_same_v<Kind, graph::View>) {
          return single(view(input(0), kind.view));
        } else if constexpr (std::is_same_v<Kind, graph::FlashAttention>) {
          return single(flash_attention(input(0), input(1), input(2), kind.options));
        } else {
          // Every kind not named above is passed to repeat_values, which takes a graph::Repeat.
          // Its list of results is returned as is.
          return repeat_values(operation, kind, graph, values, precisions, pool);
        }
      },
      operation.kind);
}

void round_to_half(HostTensor& tensor, zelvor::WorkerPool& pool) {
  for_each_block(pool, tensor.values.size(), [&](std::size_t begin, std::size_t end) {
    // Results declared F16 go through a half and back, so every later operation reads only values
    // a half can hold.
    for (std::size_t i = begin; i < end; ++i) tensor.values[i] = half_to_f32(f32_to_half(tensor.values[i]));
  });
}

}  // namespace

zelvor::Result<std::vector<std::uint32_t>> broadcast_shape(std::span<const std::uint32_t> left,
                                                           std::span<const std::uint32_t> right) {
  // Shapes are aligned at their last axis, with missing leading axes counted as 1. Example: {3, 1}
  // and {2, 1, 4} give {2, 3, 4}, while 3 against 4 is an error.
  std::size_t const rank = std::max(left.size(), right.size());
  std::vector<std::uint32_t> result(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    std::size_t const from_end = rank - axis;
    std::uint32_t const x = from_end <= left.size() ? left[left.size() - from_end] : 1;
    std::uint32_t const y = from_end <= right.size() ? right[right.size() - from_end] : 1;
    if (x != 1 && y != 1 && x != y) return std::unexpected(incompatible_broadcast());
    result[axis] = std::max(x, y);
  }
  return result;
}

std::vector<std::uint32_t> decode_index(std::size_t index, std::span<const std::uint32_t> dimensions) {
  std::vector<std::uint32_t> coordinates(dimensions.size(), 0);
  // Row-major, last axis fastest. Example: index 5 in {2, 3} gives 5 % 3 = 2 on the last axis,
  // then 1 % 2 = 1, so {1, 2}. A zero dimension is skipped to avoid dividing by zero and keeps
  // coordinate 0.
  for (std::size_t axis = dimensions.size(); axis-- > 0;) {
    std::uint32_t const d = dimensions[axis];
    if (d == 0) continue;
    coordinates[axis] = static_cast<std::uint32_t>(index % d);
    index /= d;
  }
  return coordinates;
}

zelvor::Result<HostTensor> add(const HostTensor& left, const HostTensor& right) {
  ZELVOR_TRY_ASSIGN(auto shape, broadcast_shape(left.shape.dimensions, right.shape.dimensions));
  if (broadcast_reads_missing(left.shape.dimensions, shape) || broadcast_reads_missing(right.shape.dimensions, shape)) {
    return std::unexpected(incompatible_broadcast());
  }
  std::vector<std::size_t> const left_strides = broadcast_strides(left.shape.dimensions, shape);
  std::vector<std::size_t> const right_strides = broadcast_strides(right.shape.dimensions, shape);
  HostTensor result = zeros(shape);
  // The coordinates are advanced in place per element instead of decoded from i each time.
  // Example: left {2, 3} plus right {3} gives right strides {0, 1}, so each row adds the same
  // right vector.
  std::vector<std::uint32_t> coordinates(shape.size(), 0);
  for (std::size_t i = 0; i < result.values.size(); ++i) {
    std::size_t l = 0;
    std::size_t r = 0;
    for (std::size_t axis = 0; axis < coordinates.size(); ++axis) {
      l += coordinates[axis] * left_strides[axis];
      r += coordinates[axis] * right_strides[axis];
    }
    result.values[i] = left.values[l] + right.values[r];
    // Advance the row-major coordinates, last axis fastest.
    for (std::size_t axis = coordinates.size(); axis-- > 0;) {
      if (++coordinates[axis] < shape[axis]) break;
      coordinates[axis] = 0;
    }
  }
  return result;
}

zelvor::Result<std::vector<HostTensor>> repeat_values(const graph::Operation& operation, const graph::Repeat& repeat,
                                                      const graph::ComputeGraph& graph, const ValueMap& values,
                                                      const PrecisionMap& precisions, zelvor::WorkerPool& pool) {
  std::size_t const carried_count = repeat.carried_count;
  std::size_t const invariant_count = repeat.invariant_count;
  std::vector<HostTensor> carried;
  std::vector<HostTensor> invariant;
  // Inputs are ordered carried values first, then invariants. The bounds also stop at the input
  // count, so a short input list yields short groups instead of reading past the end.
  for (std::size_t i = 0; i < carried_count && i < operation.inputs.size(); ++i) {
    carried.push_back(lookup(values, operation.inputs[i]));
  }
  for (std::size_t i = carried_count; i < carried_count + invariant_count && i < operation.inputs.size(); ++i) {
    invariant.push_back(lookup(values, operation.inputs[i]));
  }
  std::span<const graph::ValueId> const parameters = repeat.region.arguments;
  // The region arguments are split into three groups in the same order: carried, invariant, then
  // one per sequence. group clamps both ends, so missing arguments give empty spans rather than
  // out-of-range subspans.
  auto group = [&](std::size_t first, std::size_t count) {
    std::size_t const begin = std::min(first, parameters.size());
    return parameters.subspan(begin, std::min(count, parameters.size() - begin));
  };
  std::span<const graph::ValueId> const carried_parameters = group(0, carried_count);
  std::span<const graph::ValueId> const invariant_parameters = group(carried_count, invariant_count);
  std::span<const graph::ValueId> const sequence_parameters = group(carried_count + invariant_count, parameters.size());

  for (std::uint32_t t = 0; t < repeat.count; ++t) {
    // Each iteration starts from a copy of the outer values, so region results never leak out
    // except through the yields.
    ValueMap local = values;
    for (std::size_t i = 0; i < std::min(carried_parameters.size(), carried.size()); ++i) {
      local.insert_or_assign(carried_parameters[i], carried[i]);
    }
    for (std::size_t i = 0; i < std::min(invariant_parameters.size(), invariant.size()); ++i) {
      local.insert_or_assign(invariant_parameters[i], invariant[i]);
    }
    for (std::size_t i = 0; i < std::min(sequence_parameters.size(), repeat.sequences.size()); ++i) {
      graph::ValueSequence const* const sequence = graph.sequence(repeat.sequences[i]);
      assert(sequence != nullptr && t < sequence->entries.size());
      // Iteration t binds entry t of each sequence, read from the outer values.
      local.insert_or_assign(sequence_parameters[i], lookup(values, sequence->entries[t]));
    }
    ZELVOR_TRY(evaluate_operations(repeat.region.operations, graph, local, precisions, pool));
    std::vector<HostTensor> next;
    next.reserve(repeat.region.yields.size());
    for (graph::ValueId const yield : repeat.region.yields) next.push_back(lookup(local, yield));
    // The yields become the carried values of the next iteration. A repeat count of zero returns
    // the carried inputs unchanged.
    carried = std::move(next);
  }
  return carried;
}

zelvor::Result<void> evaluate_operations(std::span<const graph::Operation> operations, const graph::ComputeGraph& graph,
                                         ValueMap& values, const PrecisionMap& precisions, zelvor::WorkerPool& pool) {
  for (graph::Operation const& operation : operations) {
    ZELVOR_TRY_ASSIGN(auto results, evaluate_one(operation, graph, values, precisions, pool));
    // Results are paired with result ids by position; any surplus on either side is dropped.
    std::size_t const pairs = std::min(operation.results.size(), results.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      graph::ValueId const id = operation.results[i];
      HostTensor& tensor = results[i];
      auto const precision = precisions.find(id);
      if (precision != precisions.end() && precision->second.kind() == txu_codegen::mid::layout::Precision::Kind::F16) {
        round_to_half(tensor, pool);
      }
      // An id already present is overwritten. An error from a later operation returns early,
      // leaving the results of earlier operations in values.
      values.insert_or_assign(id, std::move(tensor));
    }
  }
  return {};
}

}  // namespace brakkel::diagnostic
