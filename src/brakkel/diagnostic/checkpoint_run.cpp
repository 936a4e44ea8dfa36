// Diagnostic checkpoint run and its checkpoint service.
#include "brakkel/diagnostic/checkpoint_run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "brakkel/device_run.hpp"
#include "brakkel/diagnostic/evaluator.hpp"
#include "brakkel/diagnostic/packing.hpp"
#include "brakkel/half.hpp"
#include "txu_driver/registers.hpp"
#include "txu_driver/tile_exception.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace brakkel::diagnostic {
namespace {

using txu_codegen::package::DiagnosticCheckpoint;
using txu_codegen::package::DiagnosticTensor;
using txu_driver::Device;

// Context state of a tile stopped at an exception, used both to detect a checkpoint stop and to
// wait for every tile.
constexpr std::string_view log_target = "brakkel::diagnostic";
constexpr std::uint32_t stopped_state = 2;
constexpr std::uint32_t supervisor = 0;

// Driver calls take 16-bit tile numbers; physical tiles above 65535 fail here rather than
// wrapping.
zelvor::Result<std::uint16_t> tile_number(std::uint32_t tile) {
  auto narrowed = zelvor::checked_u16(tile);
  if (!narrowed) return std::unexpected(zelvor::Error("out of range integral type conversion attempted"));
  return *narrowed;
}

// Bits 4 to 7 of the context status: 0xA0 gives kind 10, 0x35 gives kind 3.
std::uint32_t exception_kind(std::uint32_t status) { return (status >> 4) & 0xF; }

// A checkpoint with a breakpoint expects exception kind 3 on every tile, any other checkpoint kind
// 2.
std::uint32_t expected_kind(const DiagnosticCheckpoint& checkpoint) { return checkpoint.breakpoint != 0 ? 3 : 2; }

// One sample outside tolerance, printed as a tuple in the failure message.
struct Mismatch {
  std::size_t index;
  float host;
  float device;
  float difference;
};

void debug_format(std::string& out, const Mismatch& m) {
  zelvor::write_debug(out, std::tuple(m.index, m.host, m.device, m.difference));
}

// What one compared tensor adds to its checkpoint's line.
struct TensorResult {
  std::size_t samples = 0;
  float maximum = 0.0F;
};

// F16 takes the half word at the address's byte offset: with address % 4 == 2 the word is shifted
// right by 16 and the cast keeps the upper half. F32 values must be word aligned. F8 leaves the
// switch and reaches the error after it.
zelvor::Result<float> decode(txu_codegen::mid::layout::Precision precision, std::uint32_t word, std::uint32_t address) {
  switch (precision.kind()) {
    case txu_codegen::mid::layout::Precision::Kind::F16:
      return half_to_f32(static_cast<std::uint16_t>(word >> (8 * (address % 4))));
    case txu_codegen::mid::layout::Precision::Kind::F32:
      if (address % 4 != 0) return std::unexpected(zelvor::Error("unaligned F32 diagnostic value"));
      return std::bit_cast<float>(word);
    case txu_codegen::mid::layout::Precision::Kind::F8F143:
      break;
  }
  return std::unexpected(zelvor::Error("F8 diagnostic decoding is not implemented"));
}

// Picks sample indices, reads each from the first shard that holds it, and compares it with the
// host value using |device − host| ≤ |host|·rtol + atol. Words are cached by tile and word
// address, so two halves sharing one word cost a single device read.
zelvor::Result<TensorResult> compare_tensor(const Device& device, const CheckpointRunState& state,
                                            const DiagnosticCheckpoint& checkpoint, const DiagnosticTensor& tensor,
                                            const HostTensor& reference) {
  std::size_t const n = tensor.shape.elements();
  // A sample limit of 0 is treated as 1, so at least element 0 is checked.
  std::size_t const k = state.sample_limit == 0 ? 1 : state.sample_limit;
  std::vector<std::size_t> chosen;
  // lower_bound below needs chosen in ascending order; sample_indices gives strictly increasing
  // indices when k < n, and the else branch fills 0..n−1.
  if (k < n) {
    chosen = sample_indices(n, k);
  } else {
    chosen.resize(n);
    for (std::size_t i = 0; i < n; ++i) chosen[i] = i;
  }
  std::vector<std::optional<float>> samples(chosen.size());
  std::unordered_map<std::uint64_t, std::uint32_t> words;
  for (auto const& shard : tensor.shards) {
    ZELVOR_TRY_ASSIGN(auto elements, state.shard_elements(tensor, shard));
    for (ShardElement const& element : elements) {
      auto const at = std::ranges::lower_bound(chosen, element.index);
      if (at == chosen.end() || *at != element.index) continue;
      std::optional<float>& sample = samples[static_cast<std::size_t>(at - chosen.begin())];
      // When shards overlap, the first shard that holds an element supplies its value and later
      // copies are skipped.
      if (sample) continue;
      std::uint32_t const address = shard.address + element.offset;
      // Unsigned addition wraps, so a sum below the shard base means the address overflowed.
      if (address < shard.address) return std::unexpected(zelvor::Error("diagnostic tensor address overflow"));
      std::uint32_t const word_address = address & ~std::uint32_t{3};
      // Tile in the high 32 bits and word address in the low 32 bits, so equal addresses on
      // different tiles never share a cache entry.
      std::uint64_t const key = (std::uint64_t{shard.tile} << 32) | word_address;
      auto cached = words.find(key);
      if (cached == words.end()) {
        ZELVOR_TRY_ASSIGN(auto word, zelvor::lift(device.read_tile_word(shard.tile, word_address)));
        cached = words.emplace(key, word).first;
      }
      ZELVOR_TRY_ASSIGN(auto value, decode(tensor.precision, cached->second, address));
      sample = value;
    }
  }

  std::vector<Mismatch> mismatches;
  TensorResult result;
  for (std::size_t position = 0; position < chosen.size(); ++position) {
    std::size_t const i = chosen[position];
    // Every chosen index must have been found in some shard; a gap fails rather than being
    // skipped.
    if (!samples[position]) {
      return std::unexpected(
          zelvor::Error(fmt::format("value {} sample {} is absent from all diagnostic shards", tensor.value.index, i)));
    }
    if (i >= reference.values.size()) return std::unexpected(zelvor::Error("host reference sample is out of range"));
    float const h = reference.values[i];
    float const d = *samples[position];
    float const diff = std::fabs(d - h);
    float const bound = std::fabs(h) * state.rtol + state.atol;
    // The isfinite test catches a NaN device value, for which diff > bound would be false.
    bool const mismatch = !std::isfinite(d) || diff > bound;
    if (mismatch && mismatches.size() < listed_mismatches) mismatches.push_back({i, h, d, diff});
    // A NaN difference never raises the maximum, because the comparison is false.
    if (diff > result.maximum) result.maximum = diff;
  }
  if (!mismatches.empty()) {
    return std::unexpected(
        zelvor::Error(fmt::format("operator {} value {} numerical comparison failed: {}", checkpoint.operation.index,
                                  tensor.value.index, zelvor::debug_string(mismatches))));
  }
  // Samples are reported only when the whole tensor passed.
  result.samples = chosen.size();
  return result;
}

// Each supervisor is restarted by writing resume_word at its stopped pc and then clearing its
// exception; the word must be written before the clear.
zelvor::Result<void> resume_tiles(const Device& device, const txu_package::Application& application) {
  for (auto const& image : application.tiles) {
    ZELVOR_TRY_ASSIGN(auto tile, tile_number(image.physical_tile));
    ZELVOR_TRY_ASSIGN(auto pc, zelvor::lift(device.read_tile_program_counter(tile, supervisor)));
    ZELVOR_TRY(zelvor::lift(device.write_tile_word_from_stopped_context(tile, supervisor, pc, resume_word)));
    ZELVOR_TRY(zelvor::lift(device.clear_tile_exception(tile, supervisor)));
  }
  return {};
}

}  // namespace

// Evenly spaced indices from 0 to n − 1: n = 11, k = 4 gives quotient 3 and remainder 1, so 0, 3,
// 6, 10. Here it is called only with k < n, so n − 1 does not wrap.
std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k) {
  if (k <= 1) return {0};
  // i × (n - 1) / (k - 1) split into quotient and remainder parts, so it does not overflow.
  std::size_t const quotient = (n - 1) / (k - 1);
  std::size_t const remainder = (n - 1) % (k - 1);
  std::vector<std::size_t> indices(k);
  for (std::size_t i = 0; i < k; ++i) indices[i] = i * quotient + i * remainder / (k - 1);
  return indices;
}

// Called on each poll during "run". After tiles have been resumed, release_pending stays set while
// the first tile still shows the previous checkpoint's exception kind. A new checkpoint is handled
// only once every tile has stopped: kinds are checked, tensors compared, a line printed, and the
// tiles resumed.
zelvor::Result<void> service_checkpoint(const Device& device, CheckpointRunState& state) {
  auto const& tiles = state.application.tiles;
  if (tiles.empty()) return std::unexpected(zelvor::Error("diagnostic application has no tiles"));
  ZELVOR_TRY_ASSIGN(auto first, tile_number(tiles.front().physical_tile));
  // The first tile is checked before any other tile is read.
  ZELVOR_TRY_ASSIGN(auto first_state, zelvor::lift(device.tile_context_state(first, supervisor)));

  if (state.release_pending) {
    if (first_state != stopped_state) {
      state.release_pending = false;
      return {};
    }
    ZELVOR_TRY_ASSIGN(auto status, zelvor::lift(device.read_tile_context_status(first, supervisor)));
    // After a resume, completed is at least 1, so completed − 1 is the checkpoint that was just
    // released.
    std::size_t const previous = state.completed == 0 ? 0 : state.completed - 1;
    if (previous >= state.checkpoints.size()) {
      return std::unexpected(zelvor::Error("previous diagnostic checkpoint is missing"));
    }
    // Still the previous exception kind, taken as the resume not yet having taken effect, so
    // nothing is done on this poll.
    if (exception_kind(status) == expected_kind(state.checkpoints[previous])) return {};
    // A stop with another kind is a new checkpoint: clear the flag and handle it below.
    state.release_pending = false;
  } else if (first_state != stopped_state) {
    return {};
  }

  for (auto const& image : tiles) {
    ZELVOR_TRY_ASSIGN(auto tile, tile_number(image.physical_tile));
    ZELVOR_TRY_ASSIGN(auto context, zelvor::lift(device.tile_context_state(tile, supervisor)));
    // If only some tiles have stopped, return and retry on a later poll.
    if (context != stopped_state) return {};
  }

  // More device stops than packaged checkpoints is an error, not a silent wrap.
  if (state.completed >= state.checkpoints.size()) {
    return std::unexpected(zelvor::Error(fmt::format("unexpected extra device checkpoint {}", state.completed)));
  }
  DiagnosticCheckpoint const& checkpoint = state.checkpoints[state.completed];
  std::uint32_t const expected = expected_kind(checkpoint);
  for (auto const& image : tiles) {
    ZELVOR_TRY_ASSIGN(auto tile, tile_number(image.physical_tile));
    ZELVOR_TRY_ASSIGN(auto status, zelvor::lift(device.read_tile_context_status(tile, supervisor)));
    if (exception_kind(status) != expected) {
      return std::unexpected(zelvor::Error(
          fmt::format("tile {} stopped at operator {} with {} (status {:#x})", tile, checkpoint.operation.index,
                      txu_driver::tile_exception_name(txu_driver::tile_exception_from_status(status)), status)));
    }
  }

  std::size_t samples = 0;
  float maximum = 0.0F;
  for (DiagnosticTensor const& tensor : checkpoint.tensors) {
    auto const reference = state.values.find(tensor.value);
    if (reference == state.values.end()) {
      return std::unexpected(zelvor::Error(fmt::format("host reference for value {} is missing", tensor.value.index)));
    }
    // A tensor with no shards is skipped with a warning and adds no samples.
    if (tensor.shards.empty()) {
      ZELVOR_EVENT(zelvor::log::Level::Warn, log_target,
                   "operator result has no materialized canonical storage; skipping readback",
                   {"operation", checkpoint.operation.index}, {"value", tensor.value.index});
      continue;
    }
    ZELVOR_TRY_ASSIGN(auto compared, compare_tensor(device, state, checkpoint, tensor, reference->second));
    samples += compared.samples;
    if (compared.maximum > maximum) maximum = compared.maximum;
  }
  // One line per checkpoint, flushed so that it appears before the run finishes.
  std::fputs(fmt::format("checkpoint={} operation={} tensors={} samples={} maximumAbsoluteError={:.6f}\n",
                         state.completed, checkpoint.operation.index, checkpoint.tensors.size(), samples, maximum)
                 .c_str(),
             stdout);
  std::fflush(stdout);

  // Tiles are resumed before the count is advanced, so a failed resume leaves completed unchanged.
  ZELVOR_TRY(resume_tiles(device, state.application));
  state.release_pending = true;
  ++state.completed;
  return {};
}

// Evaluates the graph on the host first, so reference values exist before the device reaches any
// checkpoint; "initialize" runs only when the package has weights, and "run" is driven by the
// checkpoint poll.
zelvor::Result<void> run(const txu_runtime::Runtime& runtime, const txu_codegen::graph::ComputeGraph& graph,
                         const CheckpointPackage& package, std::size_t sample_limit, std::chrono::seconds timeout,
                         float atol, float rtol, ShardElementsOf shard_elements, zelvor::WorkerPool& pool) {
  ZELVOR_TRY_ASSIGN(auto prepared, prepare_inputs(graph, package.application, package.inputs, shard_elements, pool));
  ZELVOR_TRY(evaluate_operations(graph.operations(), graph, prepared.values, package.precisions, pool));

  Device const& device = runtime.device();
  ZELVOR_TRY_ASSIGN(auto session, zelvor::lift(runtime.host_session(package.application)));
  ZELVOR_TRY(zelvor::lift(session.start()));
  if (!package.application.weights.empty()) {
    ZELVOR_TRY_ASSIGN(auto call, zelvor::lift(session.invoke_streaming_deferred("initialize", prepared.weight_image)));
    ZELVOR_TRY(zelvor::lift(session.collect(call)));
  }

  CheckpointRunState state{.application = package.application,
                           .checkpoints = package.checkpoints,
                           .values = prepared.values,
                           .shard_elements = std::move(shard_elements),
                           .sample_limit = sample_limit,
                           .atol = atol,
                           .rtol = rtol};
  // A servicing error becomes a driver Invalid error carrying its message, which ends the
  // streaming call with that error.
  txu_driver::PollCallback const poll = [&state](const Device& polled) -> txu_driver::DriverResult<> {
    auto serviced = service_checkpoint(polled, state);
    if (!serviced) return std::unexpected(txu_driver::DriverError::Invalid{serviced.error().message()});
    return {};
  };
  auto call = session.invoke_streaming_deferred_with_poll("run", prepared.input_image, poll);
  // On failure, the device report is logged together with the number of checkpoints completed
  // before the error is returned.
  if (!call) {
    ZELVOR_EVENT(zelvor::log::Level::Error, log_target, "diagnostic run failed", {"error", call.error().message()},
                 {"completed", state.completed}, {"device", device_failure_diagnostics(device, package.application)});
    return std::unexpected(zelvor::Error::from(call.error()));
  }
  // Fewer serviced checkpoints than packaged ones fails even when the program itself completed.
  if (state.completed != package.checkpoints.size()) {
    return std::unexpected(zelvor::Error(fmt::format("program completed after {} diagnostic checkpoints; expected {}",
                                                     state.completed, package.checkpoints.size())));
  }
  // The exchange sync mark is set to 1 before the completion check and before the "run" result is
  // collected.
  ZELVOR_TRY(zelvor::lift(device.write_sync_mark(txu_driver::registers::exchange_mark, 1)));
  ZELVOR_TRY(diagnose_completion(device, package.application, static_cast<std::uint64_t>(timeout.count())));
  ZELVOR_TRY(zelvor::lift(session.collect(*call)));
  std::fputs(fmt::format("diagnosticCheckpoints={} sampleLimit={} numericalTest=PASS\n", state.completed, sample_limit)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace brakkel::diagnostic
