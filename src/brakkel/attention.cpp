// Attention smoke check and projected attention benchmark.
#include "brakkel/attention.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "brakkel/benchmarks.hpp"
#include "brakkel/bindings.hpp"
#include "brakkel/device_run.hpp"
#include "brakkel/diagnostic/host_tensor.hpp"
#include "brakkel/diagnostic/packing.hpp"
#include "brakkel/gaussian.hpp"
#include "brakkel/half.hpp"
#include "brakkel/numerical_checks.hpp"
#include "txu_codegen/mid/layout/element_order.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/storage/matrix_order.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/little_endian.hpp"
#include "zelvor/try.hpp"

namespace brakkel {
namespace {

namespace layout = txu_codegen::mid::layout;

// The smoke shape: 4 batches of 17 query rows and 19 key rows, 72 columns wide, stored in rows of
// 80 elements. The 8 extra columns in each stored row stay zero.
constexpr std::uint32_t batches = 4;
constexpr std::uint32_t query_rows = 17;
constexpr std::uint32_t key_rows = 19;
constexpr std::uint32_t width = 72;
constexpr std::uint32_t stored_width = 80;
// The token count of the projected benchmark, divided among the output shards of each stream.
constexpr std::uint32_t tokens = 729;
// One Gaussian seed per tensor, so query, key and value draw different streams.
constexpr std::uint64_t query_seed = 0x6174746E5F71;
constexpr std::uint64_t key_seed = 0x6174746E5F6B;
constexpr std::uint64_t value_seed = 0x6174746E5F76;
// A key or value slice of exactly this size is read in a tiled matrix order instead of row-major.
// 10240 bytes is 64 × 80 binary16 elements.
constexpr std::uint64_t matrix_slice_bytes = 10240;
// Multiplies each query-key dot product before the softmax.
constexpr float score_scale = 0.11785114F;
// The smoke check fails when any error exceeds this maximum or the RMS over all checked values
// exceeds smoke_rms_error.
constexpr float smoke_maximum_error = 0.012F;
constexpr double smoke_rms_error = 0.003;
// The limit on the absolute error of each projected output value.
constexpr float projected_maximum_error = 0.02F;

// Flushes after each line so the result shows at once, even when stdout is a pipe.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns the first binding with that name, or null when none has it.
const txu_package::Binding* find_binding(std::span<const txu_package::Binding> bindings, std::string_view name) {
  auto const found = std::ranges::find(bindings, name, &txu_package::Binding::name);
  return found == bindings.end() ? nullptr : &*found;
}

// The binary16 test value of element (b, r, c) of a tensor with `rows` rows per batch.
std::uint16_t smoke_value(std::uint64_t seed, std::uint32_t rows, std::uint32_t b, std::uint32_t r, std::uint32_t c) {
  // The Gaussian index runs over batch, row and column in row-major order with the logical width
  // of 72. For example, (b=1, r=2, c=3) with 17 rows is (17 + 2) × 72 + 3 = 1371. The value is
  // scaled by 0.25 and rounded to binary16.
  return f32_to_half(0.25F * gaussian(seed, (std::uint64_t{b} * rows + r) * width + c));
}

// The reference works from the rounded binary16 value, the same value the device receives.
float smoke_float(std::uint64_t seed, std::uint32_t rows, std::uint32_t b, std::uint32_t r, std::uint32_t c) {
  return half_to_f32(smoke_value(seed, rows, b, r, c));
}

// Little-endian store. The caller must keep `at + 1` inside `bytes`, since there is no bounds
// check here.
void put_u16(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// The number of binary16 elements in a slice. Fails when that count does not fit 32 bits.
zelvor::Result<std::uint32_t> element_count(std::uint64_t bytes) {
  if (bytes / 2 > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(zelvor::Error("out of range integral type conversion attempted"));
  }
  return static_cast<std::uint32_t>(bytes / 2);
}

zelvor::Error non_f16_slice(const txu_package::Binding& binding) {
  return zelvor::Error(fmt::format("binding {} has a non-F16 slice", binding.name));
}

// Fills each populated query slice. Slice m serves batch m % 4 and partition m / 4, and its
// elements run in stored rows of 80 from the partition's first row. For example, with 2 partitions
// slice 5 is batch 1, partition 1, whose rows begin at 9, so element 85 is row 10, column 5.
zelvor::Result<std::vector<std::uint8_t>> query_bytes(const txu_package::Binding& binding, std::uint32_t partitions) {
  std::vector<std::uint8_t> bytes(binding_size(binding), 0);
  std::uint32_t position = 0;
  for (const txu_package::RegionSlice& slice : binding.slices) {
    // Counts empty slices too, so batch and partition follow the slice's index in the binding.
    std::uint32_t const m = position++;
    if (slice.size == 0) continue;
    if (slice.size % 2 != 0) return std::unexpected(non_f16_slice(binding));
    ZELVOR_TRY_ASSIGN(auto elements, element_count(slice.size));
    std::uint32_t const batch = m % batches;
    std::uint32_t const start = attention_query_partition(partitions, m / batches).first;
    for (std::uint32_t e = 0; e < elements; ++e) {
      std::uint32_t const row = start + e / stored_width;
      std::uint32_t const column = e % stored_width;
      // Padding columns 72 to 79 and rows past the 17th stay zero.
      if (column >= width || row >= query_rows) continue;
      put_u16(bytes, slice.offset + 2 * std::uint64_t{e}, smoke_value(query_seed, query_rows, batch, row, column));
    }
  }
  return bytes;
}

enum class KeyValue { Key, Value };

// Fills each populated key or value slice. Slice s serves batch s % 4 and group s / 4. Rows are
// taken row-major in stored rows of 80 unless the slice has the full tiled size.
zelvor::Result<std::vector<std::uint8_t>> key_value_bytes(const txu_package::Binding& binding, KeyValue kind) {
  if (binding.slices.empty()) return std::unexpected(zelvor::Error("binding has no slices"));
  std::uint64_t const seed = kind == KeyValue::Key ? key_seed : value_seed;
  std::vector<std::uint8_t> bytes(binding_size(binding), 0);
  std::size_t position = 0;
  for (const txu_package::RegionSlice& slice : binding.slices) {
    std::size_t const s = position++;
    if (slice.size == 0) continue;
    if (slice.size % 2 != 0) return std::unexpected(non_f16_slice(binding));
    // Slice positions above 0xFFFF are refused before any element is written.
    if (s > 0xFFFF) return std::unexpected(zelvor::Error("out of range integral type conversion attempted"));
    ZELVOR_TRY_ASSIGN(auto elements, element_count(slice.size));
    auto const batch = static_cast<std::uint32_t>(s % batches);
    auto const group = static_cast<std::uint32_t>(s / batches);
    for (std::uint32_t k = 0; k < elements; ++k) {
      std::uint32_t row = k / stored_width;
      std::uint32_t column = k % stored_width;
      // A 10240-byte slice is a full 64 × 80 tile. Keys map element k to (row, column) through the
      // transposed-right AMP order, and values through the 64 × 16 block-major order.
      if (slice.size == matrix_slice_bytes) {
        ZELVOR_TRY_ASSIGN(std::tie(row, column),
                          zelvor::lift(kind == KeyValue::Key ? txu_codegen::storage::amp_matrix_coordinates(
                                                                   layout::AmpOrder::TransposedRight,
                                                                   layout::Precision::f16(), 64, stored_width, k)
                                                             : txu_codegen::storage::block_major_matrix_coordinates(
                                                                   layout::BlockMajorOrder::matrix(64, 16),
                                                                   layout::Precision::f16(), 64, stored_width, k)));
      }
      // Rows past the 19 keys and columns past 72 stay zero. For any group of 1 or more, the test
      // is true for every row, so only group 0 slices carry data.
      if (std::uint64_t{group} * key_rows + row > key_rows - 1 || column > width - 1) continue;
      put_u16(bytes, slice.offset + 2 * std::uint64_t{k}, smoke_value(seed, key_rows, batch, row, column));
    }
  }
  return bytes;
}

// Reinterprets 4 little-endian bytes as a float. Callers check that `at + 4` lies inside `bytes`.
float read_f32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return std::bit_cast<float>(zelvor::little_endian::load_u32(bytes, static_cast<std::size_t>(at)));
}

}  // namespace

// Computes row r of batch b in float: the scaled dot products against all 19 keys, a softmax, then
// the weighted sum of the value rows over the 72 logical columns.
std::array<float, 72> attention_smoke_reference(std::uint32_t b, std::uint32_t r) {
  std::array<float, key_rows> scores{};
  for (std::uint32_t j = 0; j < key_rows; ++j) {
    float sum = 0.0F;
    for (std::uint32_t i = 0; i < width; ++i) {
      sum += smoke_float(query_seed, query_rows, b, r, i) * smoke_float(key_seed, key_rows, b, j, i);
    }
    scores[j] = sum * score_scale;
  }
  // Subtracting the largest score before exp keeps every exponent at or below 0, so the sum cannot
  // overflow.
  float m = -std::numeric_limits<float>::infinity();
  for (float s : scores) m = std::max(m, s);
  float d = 0.0F;
  for (float s : scores) d += std::exp(s - m);
  std::array<float, width> references{};
  for (std::uint32_t c = 0; c < width; ++c) {
    float reference = 0.0F;
    for (std::uint32_t j = 0; j < key_rows; ++j) {
      reference += (std::exp(scores[j] - m) / d) * smoke_float(value_seed, key_rows, b, j, c);
    }
    references[c] = reference;
  }
  return references;
}

// Splits the 17 query rows into near-equal ranges, the first `extra` of them one row longer, and
// returns (first row, row count). For example, 3 partitions give base 5 and extra 2, so (0,6),
// (6,6), (12,5). `partitions` must not be zero.
std::pair<std::uint32_t, std::uint32_t> attention_query_partition(std::uint32_t partitions, std::uint32_t p) {
  std::uint32_t const base = query_rows / partitions;
  std::uint32_t const extra = query_rows % partitions;
  return {p * base + std::min(p, extra), base + (p < extra ? 1 : 0)};
}

// Needs query, key and value input bindings. The partition count is the number of populated query
// slices divided by 4, rounded down, so fewer than 4 populated slices is refused.
zelvor::Result<AttentionSmokeInput> attention_smoke_input(const txu_package::Application& application) {
  std::array<const txu_package::Binding*, 3> bindings{};
  std::array<std::string_view, 3> const names{"query", "key", "value"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    bindings[i] = find_binding(application.inputs, names[i]);
    if (bindings[i] == nullptr) {
      return std::unexpected(zelvor::Error(fmt::format("attention package has no {} binding", names[i])));
    }
  }
  auto const populated = static_cast<std::uint32_t>(
      std::ranges::count_if(bindings[0]->slices, [](const txu_package::RegionSlice& s) { return s.size != 0; }));
  if (populated < batches) return std::unexpected(zelvor::Error("attention query has no populated shards"));
  // The combined byte size of the three bindings, which each check_call_input compares against the
  // run call.
  std::uint64_t const total =
      binding_sizes_total(std::span(bindings[0], 1)) + binding_size(*bindings[1]) + binding_size(*bindings[2]);
  for (const txu_package::Binding* binding : bindings) {
    ZELVOR_TRY(check_call_input(application, *binding, total, "run"));
  }
  AttentionSmokeInput input{.run_input = {}, .partitions = populated / batches};
  ZELVOR_TRY_ASSIGN(auto query, query_bytes(*bindings[0], input.partitions));
  ZELVOR_TRY_ASSIGN(auto key, key_value_bytes(*bindings[1], KeyValue::Key));
  ZELVOR_TRY_ASSIGN(auto value, key_value_bytes(*bindings[2], KeyValue::Value));
  // The run input is the query image, then key, then value, in that order.
  input.run_input = std::move(query);
  input.run_input.insert(input.run_input.end(), key.begin(), key.end());
  input.run_input.insert(input.run_input.end(), value.begin(), value.end());
  return input;
}

// Compares every (batch, row, column) of output.0 with the reference. Output slice b + 4p holds
// batch b's rows of partition p as float32 in stored rows of 80.
zelvor::Result<AttentionCheck> check_attention_smoke(const txu_package::Application& application,
                                                     std::span<const std::uint8_t> host_output,
                                                     std::uint32_t partitions) {
  auto output = output_binding(application.outputs, "output.0");
  if (!output) return std::unexpected(zelvor::Error("attention package has no output.0 binding"));
  const txu_package::Binding& binding = *output->binding;
  if (binding.slices.size() < std::uint64_t{batches} * partitions) {
    return std::unexpected(zelvor::Error("attention output has fewer shards than its query tiling"));
  }
  AttentionCheck check;
  double squares = 0.0;
  bool non_finite = false;
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, float, float>> first;
  for (std::uint32_t b = 0; b < batches; ++b) {
    for (std::uint32_t r = 0; r < query_rows; ++r) {
      std::array<float, width> const references = attention_smoke_reference(b, r);
      std::uint32_t p = 0;
      while (p + 1 < partitions && attention_query_partition(partitions, p + 1).first <= r) ++p;
      std::uint32_t const local = r - attention_query_partition(partitions, p).first;
      const txu_package::RegionSlice& slice = binding.slices[b + batches * p];
      for (std::uint32_t c = 0; c < width; ++c) {
        float const reference = references[c];
        std::uint64_t const at = output->offset + slice.offset + 4 * (std::uint64_t{stored_width} * local + c);
        // Refuses a position outside host_output, including a sum that wrapped around.
        if (at < output->offset || at + 4 > host_output.size() || at + 4 < at) {
          return std::unexpected(zelvor::Error("attention output exceeds host data"));
        }
        float const device = read_f32(host_output, at);
        float const err = std::fabs(device - reference);
        ++check.checks;
        if (!std::isfinite(device)) {
          // A non-finite device value fails the check; it never enters the maximum or the RMS.
          non_finite = true;
          if (!first) first = std::tuple(b, r, c, reference, device);
          continue;
        }
        check.maximum_error = std::max(check.maximum_error, err);
        squares += static_cast<double>(err) * static_cast<double>(err);
        if (err > smoke_maximum_error && !first) first = std::tuple(b, r, c, reference, device);
      }
    }
  }
  // Every value increments checks, so checks is 4 × 17 × 72 = 4896 here and the division never
  // divides by zero.
  check.rms_error = std::sqrt(squares / static_cast<double>(check.checks));
  // The message names the first value that was non-finite or beyond the maximum error.
  if (non_finite || check.maximum_error > smoke_maximum_error || check.rms_error > smoke_rms_error) {
    return std::unexpected(zelvor::Error(fmt::format(
        "FlashAttention numerical verification failed: checks={} maxError={:.6f} rmsError={:.6f} firstMismatch={}",
        check.checks, check.maximum_error, check.rms_error, zelvor::debug_string(first))));
  }
  return check;
}

// Runs in this order: build the input, run, write the profile, then check. So the profile is
// written even when the numbers then fail.
zelvor::Result<void> run_attention_smoke(const txu_runtime::Runtime& runtime,
                                         const txu_package::Application& application, std::uint64_t clock_hz,
                                         std::uint64_t timeout_seconds,
                                         const std::optional<std::filesystem::path>& profile) {
  ZELVOR_TRY_ASSIGN(auto input, attention_smoke_input(application));
  ZELVOR_TRY_ASSIGN(auto output, run_initialized_program(runtime, application, {}, input.run_input, timeout_seconds));
  ZELVOR_TRY(write_profile(application, output, clock_hz, profile));
  ZELVOR_TRY_ASSIGN(auto check, check_attention_smoke(application, output, input.partitions));
  print_line(fmt::format("attentionNumericalChecks={} maxError={:.6f} rmsError={:.6f} numericalTest=PASS", check.checks,
                         check.maximum_error, check.rms_error));
  return {};
}

// Every output value should equal the single value from expected_projection_value. The populated
// slices are divided evenly into `shards` per stream, where streams = batch × heads.
zelvor::Result<std::pair<std::uint64_t, float>> check_projected_attention(const txu_package::Application& application,
                                                                          std::span<const std::uint8_t> host_output,
                                                                          std::uint32_t batch, std::uint32_t heads) {
  std::uint64_t const streams = std::uint64_t{batch} * heads;
  std::uint32_t const dimension = heads * width;
  auto output = output_binding(application.outputs, "output.0");
  if (!output) return std::unexpected(zelvor::Error("projected attention package has no output binding"));
  const txu_package::Binding& binding = *output->binding;
  auto const populated = static_cast<std::uint64_t>(
      std::ranges::count_if(binding.slices, [](const txu_package::RegionSlice& s) { return s.size != 0; }));
  if (populated < streams) return std::unexpected(zelvor::Error("projected attention output has no populated shards"));
  std::uint64_t const shards = populated / streams;
  float const expected = expected_projection_value(dimension);
  std::uint64_t checks = 0;
  std::uint64_t mismatches = 0;
  float maximum = 0.0F;
  bool non_finite = false;
  // Counts mismatches per column, for the failure message only.
  std::vector<std::uint64_t> by_column(width, 0);
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t, float>> first;
  for (std::uint64_t h = 0; h < streams; ++h) {
    for (std::uint64_t l = 0; l < shards; ++l) {
      // Slice h + streams × l holds shard l of stream h.
      std::uint64_t const position = h + streams * l;
      if (position >= binding.slices.size()) {
        return std::unexpected(zelvor::Error("projected attention output exceeds host data"));
      }
      const txu_package::RegionSlice& slice = binding.slices[position];
      // The 729 tokens are split with the first 729 % shards shards one row longer. For example, 2
      // shards give 365 and 364 rows.
      std::uint64_t const rows = tokens / shards + (l < tokens % shards ? 1 : 0);
      for (std::uint64_t i = 0; i < rows; ++i) {
        for (std::uint32_t j = 0; j < width; ++j) {
          std::uint64_t const at = output->offset + slice.offset + 4 * (stored_width * i + j);
          if (at < output->offset || at + 4 < at || at + 4 > host_output.size()) {
            return std::unexpected(zelvor::Error("projected attention output exceeds host data"));
          }
          float const value = read_f32(host_output, at);
          float const err = std::fabs(value - expected);
          ++checks;
          bool const finite = std::isfinite(value);
          // Non-finite values stay out of the maximum, but they count as mismatches and fail the
          // check.
          if (finite) maximum = std::max(maximum, err);
          if (!finite || err > projected_maximum_error) {
            // A non-finite value is a mismatch and fails the check.
            non_finite = non_finite || !finite;
            ++mismatches;
            ++by_column[j];
            if (!first) first = std::tuple(h, l, i, j, value);
          }
        }
      }
    }
  }
  if (non_finite || maximum > projected_maximum_error) {
    return std::unexpected(zelvor::Error(fmt::format(
        "projected attention numerical verification failed: checks={} mismatches={} expected={:.6f} "
        "maximumError={:.6f} firstMismatch={} mismatchesByColumn={}",
        checks, mismatches, expected, maximum, zelvor::debug_string(first), zelvor::debug_string(by_column))));
  }
  return std::pair(checks, maximum);
}

// Builds the run input from the `input` binding filled with the binary16 pattern 0x3C00. The
// initialize input comes from the query, key and value weights, each filled with 1/dimension
// rounded to binary16 and appended in that order.
zelvor::Result<ProjectionImages> projected_attention_images(
    const txu_package::Application& application, std::uint32_t dimension,
    std::span<const txu_codegen::package::DiagnosticTensor> descriptions, DescriptionShardElements shard_elements,
    zelvor::WorkerPool& pool) {
  // One binding's image: its logical elements through its description when there is one, else
  // every two-byte pair of the binding.
  auto image = [&](const txu_package::Binding& binding,
                   std::uint16_t value) -> zelvor::Result<std::vector<std::uint8_t>> {
    // Looks for a diagnostic description whose binding name matches. When one exists, the value is
    // packed through the description's shape rather than by filling raw pairs.
    auto const described = std::ranges::find(descriptions, std::optional<std::string>(binding.name),
                                             &txu_codegen::package::DiagnosticTensor::binding);
    if (described == descriptions.end()) return filled_f16_binding(binding, value);
    diagnostic::ValueMap values;
    values.insert_or_assign(
        described->value,
        diagnostic::HostTensor{described->shape, std::vector<float>(described->shape.elements(), half_to_f32(value))});
    return diagnostic::pack_bindings(std::span(&binding, 1), std::span(&*described, 1), values, shard_elements, pool);
  };
  const txu_package::Binding* input = find_binding(application.inputs, "input");
  if (input == nullptr) return std::unexpected(zelvor::Error("projected attention package has no input binding"));
  ZELVOR_TRY(check_call_input(application, *input, binding_size(*input), "run"));
  ProjectionImages images;
  ZELVOR_TRY_ASSIGN(auto run_input, image(*input, 0x3C00));
  images.run_input = std::move(run_input);
  std::uint16_t const weight = f32_to_half(1.0F / static_cast<float>(dimension));
  std::uint64_t weight_total = 0;
  for (std::string_view name : {"query.weight", "key.weight", "value.weight"}) {
    const txu_package::Binding* binding = find_binding(application.weights, name);
    if (binding == nullptr) {
      return std::unexpected(zelvor::Error(fmt::format("projected attention package has no {} binding", name)));
    }
    // The running total means each check sees the size of all weights so far, including this one.
    weight_total += binding_size(*binding);
    ZELVOR_TRY(check_call_input(application, *binding, weight_total, "initialize"));
    ZELVOR_TRY_ASSIGN(auto bytes, image(*binding, weight));
    images.initialize_input.insert(images.initialize_input.end(), bytes.begin(), bytes.end());
  }
  return images;
}

zelvor::Result<void> run_projected_attention_benchmark(
    const txu_runtime::Runtime& runtime, const txu_package::Application& application,
    std::span<const txu_codegen::package::DiagnosticTensor> descriptions, std::uint32_t batch, std::uint32_t heads,
    std::uint64_t clock_hz, std::uint64_t timeout_seconds, const std::optional<std::filesystem::path>& profile,
    zelvor::WorkerPool& pool) {
  // Both products are checked in 64 bits first, because the stream count and dimension are later
  // used as 32-bit values.
  if (std::uint64_t{batch} * heads > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(zelvor::Error("attention stream overflow"));
  }
  if (std::uint64_t{heads} * width > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(zelvor::Error("attention model width overflow"));
  }
  std::uint32_t const dimension = heads * width;
  ZELVOR_TRY_ASSIGN(auto images,
                    projected_attention_images(application, dimension, descriptions, description_shard_elements, pool));
  ZELVOR_TRY_ASSIGN(auto output, run_initialized_program(runtime, application, images.initialize_input,
                                                         images.run_input, timeout_seconds));
  // The profile is written before the numerical check, so a failing run still leaves its profile.
  ZELVOR_TRY(write_profile(application, output, clock_hz, profile));
  ZELVOR_TRY_ASSIGN(auto checked, check_projected_attention(application, output, batch, heads));
  print_line(fmt::format("attentionNumericalChecks={} expected={:.6f} maxError={:.6f} numericalTest=PASS",
                         checked.first, expected_projection_value(dimension), checked.second));
  return {};
}

}  // namespace brakkel
