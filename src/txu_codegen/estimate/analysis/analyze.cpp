// Mid-program analysis: storage classes by union-find over aliasing kernels and repeat bindings,
// class sizes and lifetimes, and a walk over the flat operation list that prices every operation
// and measures the live classes.
#include "txu_codegen/estimate/analysis/analyze.hpp"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/analysis/internal/flatten.hpp"
#include "txu_codegen/estimate/analysis/local_tensor.hpp"
#include "txu_codegen/estimate/memory/contiguous_capacity.hpp"
#include "txu_codegen/estimate/primitive.hpp"
#include "txu_codegen/estimate/tensor.hpp"
#include "txu_codegen/mid/same_distribution.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::analysis {
namespace {

namespace layout = txu_codegen::mid::layout;
namespace operators = txu_codegen::mid::operators;
namespace primitives = txu_codegen::mid::primitive;

using txu_codegen::mid::MidOperation;
using txu_codegen::mid::MidProgram;
using txu_codegen::mid::MidRepeat;
using txu_codegen::mid::MidValueId;
using zelvor::ceil_div;
using zelvor::saturating_add;
using zelvor::saturating_mul;
using zelvor::saturating_sub;

// Bytes per exchange message when neither side dictates a smaller unit.
constexpr std::uint64_t default_message_bytes = 256;
// Exchange cycles per message at least.
constexpr std::uint64_t message_cycles = 160;
// Fixed exchange cycles per phase: once per reduction step and once per data movement that
// exchanges.
constexpr std::uint64_t phase_cycles = 600;
// Fixed cycles every data movement pays, whether it exchanges or not.
constexpr std::uint64_t local_copy_cycles = 288;

// Union-find over value identifiers; a class is represented by its smallest identifier.
class StorageClasses {
 public:
  explicit StorageClasses(std::size_t values) : parent_(values) {
    std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
  }
  // Walks parents up to the root, then repoints each node on the walked path straight at it, so
  // later lookups of those values take one step.
  std::uint32_t find(MidValueId value) {
    assert(value.index < parent_.size());
    std::uint32_t root = value.index;
    while (parent_[root] != root) root = parent_[root];
    for (std::uint32_t at = value.index; parent_[at] != root;) at = std::exchange(parent_[at], root);
    return root;
  }
  // The larger root goes under the smaller, which keeps the smallest identifier as each class's
  // representative; two values already in one class change nothing.
  void merge(MidValueId a, MidValueId b) {
    const std::uint32_t ra = find(a);
    const std::uint32_t rb = find(b);
    if (ra < rb) parent_[rb] = ra;
    if (rb < ra) parent_[ra] = rb;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

// The price of one operation: cycles, exchange cycles, exchange-row bytes and scratch bytes.
struct Price {
  std::uint64_t cycles = 0;
  std::uint64_t exchange = 0;
  // Summed once per flat entry without the repeat multiplier, then added to the standard and total
  // peaks.
  std::uint64_t row_bytes = 0;
  // Bytes held only while the operation runs, counted as one standard allocation at its step.
  std::uint64_t scratch = 0;
};

const layout::TensorType& type_of(const MidProgram& program, MidValueId id) {
  assert(id.index < program.values.size());
  return program.values[id.index].tensor_type;
}

// Prices a kernel on per-tile shapes: each input that has a window is cut to its local shard, then
// narrowed by that window. Inputs past the windows, such as an appended accumulator, do not enter
// the price.
std::optional<Price> price_kernel(const MidProgram& program, const MidOperation& operation,
                                  const primitives::Kernel& kernel, layout::TensorType local_output) {
  std::vector<layout::TensorType> local_inputs;
  const std::size_t paired = std::min(operation.inputs.size(), kernel.windows.size());
  local_inputs.reserve(paired);
  for (std::size_t i = 0; i < paired; ++i) {
    std::optional<layout::TensorType> local = local_tensor(type_of(program, operation.inputs[i]));
    if (!local) return std::nullopt;
    std::vector<std::uint32_t>& dims = local->shape.dimensions;
    for (const primitives::AxisWindow& window : kernel.windows[i].restrictions) {
      if (window.end < window.start || window.axis >= dims.size()) return std::nullopt;
      // A window only narrows: [0, 50) over a local axis of 100 leaves 50, over an axis of 30
      // leaves 30.
      dims[window.axis] = std::min(window.end - window.start, dims[window.axis]);
    }
    local_inputs.push_back(*std::move(local));
  }

  operators::TileKernelSpec spec = kernel.kernel;
  std::uint64_t factor = 1;
  // The first two inputs are left and right; the three axes resolve against the left, right and
  // output ranks, and any that fails rejects the kernel.
  if (kernel.contraction) {
    if (local_inputs.size() < 2) return std::nullopt;
    std::vector<std::uint32_t>& left = local_inputs[0].shape.dimensions;
    std::vector<std::uint32_t>& right = local_inputs[1].shape.dimensions;
    std::vector<std::uint32_t>& out = local_output.shape.dimensions;
    const std::optional<std::size_t> left_inner = (*kernel.contraction)[0].dimension(left.size());
    const std::optional<std::size_t> right_inner = (*kernel.contraction)[1].dimension(right.size());
    const std::optional<std::size_t> columns = (*kernel.contraction)[2].dimension(out.size());
    if (!left_inner || !right_inner || !columns) return std::nullopt;
    // Only a GEMM is priced in blocks; other kernels under a contraction are just checked.
    if (auto* gemm = spec.get_if<operators::TileKernelSpec::Gemm>()) {
      if (gemm->inner_block == 0 || gemm->output_columns == 0) return std::nullopt;
      const std::uint32_t inner = left[*left_inner];
      const std::uint32_t width = out[*columns];
      const std::uint32_t inner_block = std::min(inner, gemm->inner_block);
      const std::uint32_t column_block = std::min(width, gemm->output_columns);
      // One block is priced and repeated over column blocks times inner blocks, rounding up: width
      // 48 in columns of 16 and inner 100 in blocks of 32 give 3 x 4 = 12 blocks.
      factor = saturating_mul(ceil_div(width, gemm->output_columns), ceil_div(inner, gemm->inner_block));
      // Spec and shapes shrink to one block, never above the real size, so a dimension smaller
      // than its block is priced as it is.
      gemm->inner_block = inner_block;
      gemm->output_columns = column_block;
      left[*left_inner] = inner_block;
      right[*right_inner] = inner_block;
      out[*columns] = column_block;
    }
  }
  return Price{saturating_mul(primitive::kernel_cycles(spec, local_inputs, local_output), factor), 0, 0, 0};
}

// Prices summing the partials stacked along the first input's `reduce.axis` into one output shard.
// Streamed staging takes partials - 1 steps; other staging takes one step from 2 partials up, so 0
// or 1 partials never exchange.
std::optional<Price> price_reduction(const MidProgram& program, const MidOperation& operation,
                                     const primitives::ReducePartials& reduce) {
  assert(!operation.inputs.empty());
  const std::uint64_t bytes = tensor::maximum_shard_bytes(type_of(program, operation.outputs.front()));
  const graph::TensorShape& stacked = type_of(program, operation.inputs.front()).shape;
  if (reduce.axis >= stacked.rank()) return std::nullopt;
  const std::uint64_t partials = stacked[reduce.axis];
  const std::uint64_t steps = reduce.staging == operators::ReductionStaging::Streamed ? saturating_sub(partials, 1)
                              : partials >= 2                                         ? 1
                                                                                      : 0;
  Price price;
  // 4 partials of 1,024 bytes take 1,024 x (3 / 3 + 2) = 3,072 scratch bytes streamed and 1,024 x
  // (3 / 1 + 2) = 5,120 in one step; without steps the scratch is twice the output.
  price.scratch = steps > 0 ? saturating_mul(bytes, (partials - 1) / steps + 2) : saturating_mul(bytes, 2);
  const std::uint64_t moved = saturating_mul(bytes, saturating_sub(partials, 1));
  if (steps != 0 && moved != 0) {
    // At least one message per step: 3,072 moved bytes in 256-byte messages give 12. Exchange is
    // the larger of a quarter cycle per byte and 160 per message, plus 600 per step: streamed
    // max(768, 1,920) + 1,800 = 3,720.
    const std::uint64_t messages = std::max(ceil_div(moved, default_message_bytes), steps);
    price.exchange = saturating_add(std::max(ceil_div(moved, 4), saturating_mul(message_cycles, messages)),
                                    saturating_mul(phase_cycles, steps));
    // Rows take 4 bytes per (9 per message plus 1 per step): 4 x (108 + 3) = 444 streamed.
    price.row_bytes = saturating_mul(4, saturating_add(saturating_mul(9, messages), steps));
  }
  // One cycle per partial byte, the exchange, and 11 per step: 4,096 + 3,720 + 33 = 7,849
  // streamed.
  price.cycles =
      saturating_add(saturating_add(saturating_mul(partials, bytes), price.exchange), saturating_mul(11, steps));
  return price;
}

// The message unit a side of a linear exchange dictates by its element order, if any.
std::optional<std::uint64_t> message_unit(const layout::TensorFormat& format) {
  const std::optional<layout::AmpOrder> amp = format.layout.order.as_amp();
  if (amp == layout::AmpOrder::Left) return 32;
  if (amp == layout::AmpOrder::Output) return 16 * std::uint64_t{format.precision.element_size()};
  return std::nullopt;
}

// Cycles of a local element-order change writing `elements` elements in `order`.
std::uint64_t reorder_cycles(const layout::ElementOrder& order, std::uint64_t elements) {
  // Each order costs a per-element rate plus a fixed overhead; row-major has no overhead, while
  // the 64 x 16 block matrix adds 4,096.
  const auto linear = [&](std::uint64_t a, std::uint64_t b) { return saturating_add(saturating_mul(a, elements), b); };
  if (order.is_row_major()) return linear(10, 0);
  if (auto block = order.as_block_major()) {
    return *block == layout::BlockMajorOrder::matrix(64, 16) ? linear(4, 4096) : linear(10, 11);
  }
  switch (*order.as_amp()) {
    case layout::AmpOrder::Left:
      return linear(4, 11);
    case layout::AmpOrder::TransposedRight:
      return linear(3, 11);
    default:
      return linear(10, 11);
  }
}

// Materializations, views and conversions: a local copy, an exchange unless the data already lies
// where it must, a local reorder and a cast when needed.
Price price_movement(const MidProgram& program, const MidOperation& operation, bool may_stay_local) {
  assert(!operation.inputs.empty());
  const txu_codegen::mid::MidValue& source = program.values[operation.inputs.front().index];
  const txu_codegen::mid::MidValue& target = program.values[operation.outputs.front().index];
  const layout::TensorType& in = source.tensor_type;
  const layout::TensorType& out = target.tensor_type;
  const std::uint64_t bytes = tensor::maximum_shard_bytes(out);

  Price price;
  // The copy holds an output-sized scratch buffer unless the element order is unchanged, in which
  // case it is reset below.
  price.scratch = bytes;
  // Data stays put only for conversions and materializations between equal distributions at the
  // same tile offset; views always exchange.
  const bool stays =
      may_stay_local && txu_codegen::mid::same_distribution(in, out) && source.tile_offset == target.tile_offset;
  if (!stays) {
    const layout::TensorTiling& from = in.format.layout.tiling;
    const layout::TensorTiling& to = out.format.layout.tiling;
    // Output bytes scaled by destination over source tile count, rounded up; a source tile count
    // of 0 counts as 1.
    const std::uint64_t spread =
        ceil_div(saturating_mul(bytes, to.tile_count), std::max<std::uint64_t>(from.tile_count, 1));
    // Moved bytes are at least the output shard and otherwise capped by the input shard: gathering
    // 500-byte shards from 2 tiles into one 1,000-byte tile moves max(1,000, min(500, 500)) =
    // 1,000.
    const std::uint64_t moved = std::max(bytes, std::min(tensor::maximum_shard_bytes(in), spread));
    std::uint64_t unit = default_message_bytes;
    // Only an exchange between different tilings with a linear side takes its unit from the
    // element orders: the smaller when both dictate one, else the one given, else 256 bytes.
    if (from != to && (from.is_linear() || to.is_linear())) {
      const std::optional<std::uint64_t> in_unit = message_unit(in.format);
      const std::optional<std::uint64_t> out_unit = message_unit(out.format);
      if (in_unit && out_unit) {
        unit = std::min(*in_unit, *out_unit);
      } else if (in_unit || out_unit) {
        unit = in_unit ? *in_unit : *out_unit;
      }
    }
    if (moved != 0) {
      // The 1,000 moved bytes above make 4 messages, 600 + max(250, 640) = 1,240 exchange cycles
      // and 4 x (36 + 1) = 148 row bytes.
      const std::uint64_t messages = std::max<std::uint64_t>(1, ceil_div(moved, unit));
      price.exchange =
          saturating_add(phase_cycles, std::max(ceil_div(moved, 4), saturating_mul(message_cycles, messages)));
      price.row_bytes = saturating_mul(4, saturating_add(saturating_mul(9, messages), 1));
    }
  }
  // One cycle per 8 output bytes, the exchange and the copy overhead: 125 + 1,240 + 288 for the
  // gather.
  price.cycles = saturating_add(saturating_add(ceil_div(bytes, 8), price.exchange), local_copy_cycles);

  const std::uint64_t elements = ceil_div(bytes, out.format.precision.element_size());
  if (in.format.layout.order == out.format.layout.order) {
    price.scratch = 0;
  } else {
    price.cycles = saturating_add(price.cycles, reorder_cycles(out.format.layout.order, elements));
  }
  if (in.format.precision != out.format.precision) {
    // Elements are counted in the output precision; a cast of 64 elements adds 64 / 8 + 11 = 19
    // cycles.
    price.cycles = saturating_add(price.cycles, saturating_add(ceil_div(elements, 8), 11));
  }
  return price;
}

// Nothing for an unresolved operator, or, except for a repeat, for an operation without output or
// whose first output has no local tensor.
std::optional<Price> price_operation(const MidProgram& program, const MidOperation& operation) {
  using Priced = std::optional<Price>;
  // A repeat is priced through its body; anything else only when its first output stays local.
  std::optional<layout::TensorType> local_output;
  if (!operation.kind.is<MidRepeat>()) {
    if (operation.outputs.empty()) return std::nullopt;
    local_output = local_tensor(type_of(program, operation.outputs.front()));
    if (!local_output) return std::nullopt;
  }
  return operation.kind.visit(
      [](const MidRepeat&) -> Priced { return Price{}; },
      [](const txu_codegen::mid::MidOperationKind::Operator&) -> Priced { return std::nullopt; },
      [&](const txu_codegen::mid::MidOperationKind::Conversion&) -> Priced {
        return price_movement(program, operation, true);
      },
      [&](const primitives::Primitive& step) -> Priced {
        return step.visit(
            [&](const primitives::Kernel& kernel) -> Priced {
              return price_kernel(program, operation, kernel, *std::move(local_output));
            },
            [&](const primitives::ReducePartials& reduce) -> Priced {
              return price_reduction(program, operation, reduce);
            },
            [&](const primitives::Materialize&) -> Priced { return price_movement(program, operation, true); },
            [&](const primitives::View&) -> Priced { return price_movement(program, operation, false); },
            [&](const primitives::MaterializeView&) -> Priced { return price_movement(program, operation, false); });
      });
}

// Calls `visit` with every value an entry names: inputs, outputs and, for a repeat, the entries of
// its sequences.
template <class Visit>
void for_each_named_value(const MidOperation& operation, Visit&& visit) {
  for (MidValueId id : operation.inputs) visit(id);
  for (MidValueId id : operation.outputs) visit(id);
  // Sequence values count as named by the repeat entry itself, so they stay live up to it.
  if (const auto* repeat = operation.kind.get_if<MidRepeat>()) {
    for (const std::vector<MidValueId>& sequence : repeat->sequences) {
      for (MidValueId id : sequence) visit(id);
    }
  }
}

}  // namespace

// Four passes over the flat entries merge storage classes, mark matrix-unit operands, find last
// uses and size the classes; a final walk measures live memory per step and sums the prices.
std::optional<std::pair<program::ProgramCycles, memory::MemoryPeaks>> analyze(const MidProgram& program,
                                                                              const ValueMultiplicity& multiplicity) {
  std::vector<internal::FlatEntry> flat;
  internal::flatten(program.operations, 1, flat);
  const std::size_t value_count = program.values.size();

  // Storage classes: an accumulating kernel's output shares its accumulator's storage; a repeat's
  // arguments and results share the storage of the values bound to them.
  StorageClasses classes(value_count);
  for (const internal::FlatEntry& entry : flat) {
    const MidOperation& operation = *entry.operation;
    if (const auto* step = operation.kind.get_if<primitives::Primitive>()) {
      const auto* kernel = step->get_if<primitives::Kernel>();
      if (kernel && kernel->aliases_input && !operation.outputs.empty()) {
        assert(*kernel->aliases_input < operation.inputs.size());
        classes.merge(operation.outputs.front(), operation.inputs[*kernel->aliases_input]);
      }
    } else if (const auto* repeat = operation.kind.get_if<MidRepeat>()) {
      const std::vector<MidValueId>& arguments = repeat->body.arguments;
      const std::size_t bound = operation.inputs.size();
      // The first inputs bind one for one to the body's leading arguments and to the results, so
      // initial value, argument and result share one class.
      for (std::size_t i = 0; i < std::min(bound, arguments.size()); ++i) {
        classes.merge(arguments[i], operation.inputs[i]);
      }
      for (std::size_t i = 0; i < std::min(bound, operation.outputs.size()); ++i) {
        classes.merge(operation.outputs[i], operation.inputs[i]);
      }
      // Arguments past the bound inputs are iterated, each sharing storage with the first entry of
      // its sequence, as far as there are sequences.
      const std::size_t iterated =
          std::min(repeat->sequences.size(), arguments.size() - std::min(bound, arguments.size()));
      for (std::size_t j = 0; j < iterated; ++j) {
        if (repeat->sequences[j].empty()) return std::nullopt;
        classes.merge(arguments[bound + j], repeat->sequences[j].front());
      }
    }
  }

  // Matrix-unit operands of GEMM kernels: rounded to whole matrix-unit banks, the left operand with
  // an access tail of 8 elements.
  std::vector<bool> matrix_unit(value_count, false);
  std::vector<std::uint64_t> tail(value_count, 0);
  for (const internal::FlatEntry& entry : flat) {
    const MidOperation& operation = *entry.operation;
    const auto* step = operation.kind.get_if<primitives::Primitive>();
    const auto* kernel = step ? step->get_if<primitives::Kernel>() : nullptr;
    const auto* gemm = kernel ? kernel->kernel.get_if<operators::TileKernelSpec::Gemm>() : nullptr;
    if (!gemm) continue;
    if (!operation.inputs.empty()) {
      const std::uint32_t left = classes.find(operation.inputs.front());
      matrix_unit[left] = true;
      // The left operand's class gets a tail of 8 elements of the multiply precision, 16 bytes for
      // 2-byte elements; a later GEMM on the same class overwrites it. The right operand is not
      // marked.
      tail[left] = 8 * std::uint64_t{gemm->multiply.element_size()};
    }
    if (!operation.outputs.empty()) matrix_unit[classes.find(operation.outputs.front())] = true;
  }

  const std::size_t steps = flat.size();
  std::vector<std::uint64_t> last_use(value_count, 0);
  for (std::size_t k = 0; k < steps; ++k) {
    // The index of the last entry naming any class member; classes never named keep 0 and are
    // dropped after the first step unless they hold a program output.
    for_each_named_value(*flat[k].operation, [&](MidValueId id) { last_use[classes.find(id)] = k; });
  }
  for (MidValueId id : program.outputs) last_use[classes.find(id)] = steps;

  std::vector<std::uint64_t> class_bytes(value_count, 0);
  std::vector<layout::MemoryClass> class_memory(value_count, layout::MemoryClass::Txu21Standard);
  for (const txu_codegen::mid::MidValue& value : program.values) {
    // A class is as large as its largest member, since all its members share one storage.
    const std::uint32_t root = classes.find(value.id);
    const layout::MemoryClass memory_class = value.tensor_type.format.layout.memory_class;
    std::optional<std::uint64_t> bytes =
        zelvor::checked_add<std::uint64_t>(tensor::maximum_shard_bytes(value.tensor_type), tail[root]);
    if (bytes && matrix_unit[root]) {
      bytes = zelvor::checked_round_up(*bytes, memory_class == layout::MemoryClass::Txu21Standard ? 16'384 : 32'768);
    }
    if (bytes) {
      const auto copies = multiplicity.find(value.id);
      // Copies scale this member before the class maximum: a 600-byte accumulator needed 3 times
      // gives 1,800, above its 800-byte sum.
      if (copies != multiplicity.end()) bytes = zelvor::checked_mul<std::uint64_t>(*bytes, copies->second);
    }
    // An overflow in tail, rounding or copies rejects the program before any operation is priced.
    if (!bytes) return std::nullopt;
    class_bytes[root] = std::max(class_bytes[root], *bytes);
    // The class takes the memory class of its last member in value order.
    class_memory[root] = memory_class;
  }

  std::vector<bool> live(value_count, false);
  std::vector<std::uint32_t> live_classes;
  const auto make_live = [&](MidValueId id) {
    const std::uint32_t root = classes.find(id);
    if (!live[root]) {
      live[root] = true;
      live_classes.push_back(root);
    }
  };
  for (const txu_codegen::mid::MidInput& input : program.inputs) make_live(input.value);

  std::uint64_t total_cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t row_bytes = 0;
  std::uint64_t peak_standard = 0;
  std::uint64_t peak_interleaved = 0;
  std::uint64_t peak_total = 0;
  std::uint64_t largest_allocation = 0;
  for (std::size_t k = 0; k < steps; ++k) {
    const MidOperation& operation = *flat[k].operation;
    // Values take memory from the first entry that names them.
    for (MidValueId id : operation.inputs) make_live(id);
    for (MidValueId id : operation.outputs) make_live(id);
    const std::optional<Price> price = price_operation(program, operation);
    if (!price) return std::nullopt;

    // Scratch joins this step's standard memory and may be its largest standard allocation;
    // interleaved classes never count toward that maximum.
    std::uint64_t standard = price->scratch;
    std::uint64_t interleaved = 0;
    std::uint64_t largest = price->scratch;
    for (std::uint32_t root : live_classes) {
      if (class_memory[root] == layout::MemoryClass::Txu21Interleaved) {
        interleaved = saturating_add(interleaved, class_bytes[root]);
      } else {
        standard = saturating_add(standard, class_bytes[root]);
        largest = std::max(largest, class_bytes[root]);
      }
    }
    peak_standard = std::max(peak_standard, standard);
    peak_interleaved = std::max(peak_interleaved, interleaved);
    peak_total = std::max(peak_total, saturating_add(interleaved, standard));
    largest_allocation = std::max(largest_allocation, largest);

    // Classes are dropped only after this step is measured, so a value still counts at its last
    // use.
    std::erase_if(live_classes, [&](std::uint32_t root) {
      if (last_use[root] > k) return false;
      live[root] = false;
      return true;
    });
    // Cycles and exchange cycles scale with the entry's multiplier; exchange rows are counted
    // once.
    total_cycles = saturating_add(total_cycles, saturating_mul(price->cycles, flat[k].multiplier));
    exchange_cycles = saturating_add(exchange_cycles, saturating_mul(price->exchange, flat[k].multiplier));
    row_bytes = saturating_add(row_bytes, price->row_bytes);
  }

  // Exchange rows stay reserved in standard memory, adding to the standard and total peaks; the
  // overflow comes from the largest standard allocation and the interleaved peak.
  const memory::MemoryPeaks peaks{
      saturating_add(peak_standard, row_bytes),
      peak_interleaved,
      saturating_add(peak_total, row_bytes),
      row_bytes,
      largest_allocation,
      memory::standard_contiguous_overflow(largest_allocation, peak_interleaved),
  };
  return std::pair{program::ProgramCycles{total_cycles, exchange_cycles}, peaks};
}

}  // namespace txu_codegen::estimate::analysis
