// The compute-graph builders: inputs, sequences, single-result operations, repeats and outputs.
#include "txu_codegen/graph/compute_graph.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <utility>

#include "txu_codegen/graph/internal/scope.hpp"
#include "txu_codegen/graph/view/axis_factor_view.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::graph {

// Host inputs and parameters differ only in the kind recorded on their GraphInput record; both go
// through add_input.
std::expected<ValueId, GraphError> ComputeGraph::host_input(std::string name, std::vector<std::uint32_t> dims) {
  return add_input(std::move(name), std::move(dims), GraphInputKind::HostInput);
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string name, std::vector<std::uint32_t> dims) {
  return add_input(std::move(name), std::move(dims), GraphInputKind::Parameter);
}

// The name is checked before an id is taken, so a rejected call leaves next_value_ unchanged. The
// new value is available at once, and its shape is stored twice: in shapes_ for lookups and on the
// GraphInput record. Names are not checked for uniqueness.
std::expected<ValueId, GraphError> ComputeGraph::add_input(std::string name, std::vector<std::uint32_t> dims,
                                                           GraphInputKind kind) {
  if (name.empty()) return std::unexpected(GraphError::EmptyName{});
  // Takes exactly one id from the shared value counter; front() reads the single element.
  const ValueId id = internal::allocate_values(next_value_, 1).front();
  available_values_.insert(id);
  TensorShape shape(std::move(dims));
  shapes_.emplace(id, shape);
  inputs_.push_back(GraphInput{std::move(name), std::move(shape), id, kind});
  return id;
}

// Checks run in a fixed order: the name, then availability of every entry, then shapes. The
// sequence id is drawn only after all of them pass, so a failure uses up no id. An empty entry
// list passes every check.
std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string name,
                                                                        std::vector<ValueId> entries) {
  if (name.empty()) return std::unexpected(GraphError::EmptyName{});
  ZELVOR_TRY(internal::validate_inputs(available_values_, entries));
  if (!entries.empty()) {
    // Every entry must equal the first entry's shape, and position 0 compares with itself. For
    // entries [a, b, c, a] with a and b [2, 3] and c [3, 2], the loop stops at position 2 and
    // reports SequenceShape{2}. If the first entry has no recorded shape, no entry is compared.
    if (const TensorShape* first = shape(entries.front()); first != nullptr) {
      for (std::size_t position = 0; position < entries.size(); ++position) {
        const TensorShape* entry = shape(entries[position]);
        if (entry == nullptr || *entry != *first) return std::unexpected(GraphError::SequenceShape{position});
      }
    }
  }
  assert(next_sequence_ < std::numeric_limits<std::uint32_t>::max() && "sequence id space exhausted");
  const ValueSequenceId id{next_sequence_++};
  value_sequences_.push_back(ValueSequence{std::move(name), std::move(entries), id});
  return id;
}

// Hands the graph's scope, shape table, operation list and both id counters to
// internal::inferred_result, which checks the operands, infers the result shape and appends the
// operation. Gemm, gelu, split_heads and flash attention all pass through here.
std::expected<ValueId, GraphError> ComputeGraph::single_result(OperationKind kind, std::vector<ValueId> inputs) {
  return internal::inferred_result({available_values_, shapes_, operations_, next_operation_, next_value_},
                                   std::move(kind), std::move(inputs));
}

std::expected<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right) {
  return single_result(Gemm{GemmOptions{}}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::gelu(ValueId x) { return single_result(Gelu{}, {x}); }

// Only the rank is checked here. Whether heads suits the channel axis and whether the merged batch
// fits is left to the view's shape inference, which reports its own InvalidShape.
std::expected<ValueId, GraphError> ComputeGraph::split_heads(ValueId x, std::uint32_t heads) {
  // A value without a shape is left to the availability check.
  if (const TensorShape* input = shape(x); input != nullptr && input->rank() != 3) {
    return std::unexpected(GraphError::InvalidShape{"split_heads requires [batch, rows, channels] input"});
  }
  // Factors axis 2 by heads into axis 0, so [1, 16, 64] with 4 heads becomes [4, 16, 16].
  return single_result(View{view::AxisFactorView{2, 0, heads}}, {x});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention(ValueId query, ValueId key, ValueId value) {
  return flash_attention_with_options(query, key, value, AttentionOptions{});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention_with_options(ValueId query, ValueId key, ValueId value,
                                                                              AttentionOptions options) {
  return single_result(FlashAttention{options}, {query, key, value});
}

// Works in three phases. Validation takes no ids. The body region is then built on the graph's own
// counters. Last, one Repeat operation is appended, whose results are new graph-scope values, one
// per carried value.
std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(std::uint32_t count, std::vector<ValueId> carried,
                                                                     std::vector<ValueId> invariant,
                                                                     std::vector<ValueSequenceId> sequences,
                                                                     const RepeatBody& body) {
  // Checks follow a fixed order: count, carried values, invariant values, then each sequence in
  // turn, with unknown reported before short for each sequence.
  if (count == 0) return std::unexpected(GraphError::EmptyRepeat{});
  ZELVOR_TRY(internal::validate_inputs(available_values_, carried));
  ZELVOR_TRY(internal::validate_inputs(available_values_, invariant));
  std::vector<const ValueSequence*> found_sequences;
  for (ValueSequenceId id : sequences) {
    const ValueSequence* found = sequence(id);
    if (found == nullptr) return std::unexpected(GraphError::UnknownSequence{id});
    // A sequence may be longer than count; only a shorter one is rejected. Since count is at least
    // 1 here, every accepted sequence has a first entry.
    if (found->entries.size() < count) {
      return std::unexpected(
          GraphError::ShortSequence{.sequence = id, .available = found->entries.size(), .required = count});
    }
    found_sequences.push_back(found);
  }

  // From here on the argument and body ids stay consumed even if the repeat fails.
  std::vector<TensorShape> argument_shapes;
  auto add_shape = [&](ValueId value) {
    const TensorShape* found = shape(value);
    assert(found != nullptr && "graph-scope values always have a shape");
    argument_shapes.push_back(*found);
  };
  for (ValueId value : carried) add_shape(value);
  for (ValueId value : invariant) add_shape(value);
  // One argument per sequence, shaped like its first entry; value_sequence already made all
  // entries share that shape.
  for (const ValueSequence* found : found_sequences) add_shape(found->entries.front());

  // One contiguous block of ids is split, in order, into carried, invariant and iterated groups.
  // With next_value_ at 3, one carried value and two sequences, the groups are {3}, {} and {4, 5}.
  std::vector<ValueId> arguments =
      internal::allocate_values(next_value_, carried.size() + invariant.size() + sequences.size());
  RepeatArguments groups;
  auto carried_end = arguments.begin() + static_cast<std::ptrdiff_t>(carried.size());
  auto invariant_end = carried_end + static_cast<std::ptrdiff_t>(invariant.size());
  groups.carried.assign(arguments.begin(), carried_end);
  groups.invariant.assign(carried_end, invariant_end);
  groups.iterated.assign(invariant_end, arguments.end());

  // The builder numbers body operations and values from the graph's counters, so both counters
  // also advance past body ids. Body values go into the builder's own shapes and not into
  // available_values_. As a result, graph values cannot be used inside the body, and body values
  // cannot be used outside it.
  RegionBuilder builder(std::move(arguments), std::move(argument_shapes), next_operation_, next_value_);
  ZELVOR_TRY_ASSIGN(std::vector<ValueId> yields, body(builder, groups));
  if (yields.size() != carried.size()) {
    return std::unexpected(GraphError::YieldArity{.expected = carried.size(), .actual = yields.size()});
  }
  // Arity is settled above, so yields and carried values line up by index. A yield is looked up
  // only among body shapes; a graph-scope value has no body shape, so yielding one fails here as
  // YieldShape. Two missing shapes count as equal.
  for (std::size_t i = 0; i < yields.size(); ++i) {
    auto body_shape = builder.shapes().find(yields[i]);
    const TensorShape* yield_shape = body_shape == builder.shapes().end() ? nullptr : &body_shape->second;
    const TensorShape* carried_shape = shape(carried[i]);
    const bool equal = (yield_shape == nullptr || carried_shape == nullptr) ? yield_shape == carried_shape
                                                                            : *yield_shape == *carried_shape;
    if (!equal) return std::unexpected(GraphError::YieldShape{i});
  }
  // The builder is moved into finish and must not be used afterwards.
  ZELVOR_TRY_ASSIGN(Region region, std::move(builder).finish(std::move(yields)));

  // Results take the carried values' shapes, which every yield was just checked to match.
  std::vector<TensorShape> result_shapes;
  for (ValueId value : carried) result_shapes.push_back(*shape(value));
  // Sequences are not operands; the Repeat records their ids. Its operand list holds the carried
  // values followed by the invariant ones, with the two counts kept to split them.
  std::vector<ValueId> inputs = carried;
  inputs.insert(inputs.end(), invariant.begin(), invariant.end());
  Repeat kind{std::move(sequences), std::move(region), carried.size(), invariant.size(), count};
  // Result ids are drawn after the body's ids, so they are higher than every value inside the
  // region.
  return internal::append_operation({available_values_, shapes_, operations_, next_operation_, next_value_},
                                    std::move(kind), std::move(inputs), std::move(result_shapes));
}

// All values are checked before outputs_ is touched, so a failed call keeps the previous outputs.
std::expected<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> values) {
  ZELVOR_TRY(internal::validate_inputs(available_values_, values));
  outputs_ = std::move(values);
  return {};
}

// The pointer refers to a std::map node, so it stays valid as later values are added.
const TensorShape* ComputeGraph::shape(ValueId value) const {
  auto found = shapes_.find(value);
  return found == shapes_.end() ? nullptr : &found->second;
}

// The pointer refers into value_sequences_, so a later value_sequence call may invalidate it.
const ValueSequence* ComputeGraph::sequence(ValueSequenceId id) const {
  auto found = std::find_if(value_sequences_.begin(), value_sequences_.end(),
                            [id](const ValueSequence& candidate) { return candidate.id == id; });
  return found == value_sequences_.end() ? nullptr : &*found;
}

}  // namespace txu_codegen::graph
