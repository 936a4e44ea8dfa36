// Debug form and hashing of tile kernel specifications.
#include "txu_codegen/mid/operator/kernel_spec.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/mid/operator/internal/graph_options.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {

using txu_codegen::internal::hash_combine;
using txu_codegen::internal::hash_values;

// The enum has exactly two values, so any value other than F16 prints as F32.
void debug_format(std::string& out, AccumulationPrecision precision) {
  out += precision == AccumulationPrecision::F16 ? "F16" : "F32";
}

// Two values, as above: anything other than Initialize prints as Accumulate.
void debug_format(std::string& out, GemmKernelMode mode) {
  out += mode == GemmKernelMode::Initialize ? "Initialize" : "Accumulate";
}

// Two values: anything other than Standard prints as Interleaved.
void debug_format(std::string& out, GemmWeightLoad load) {
  out += load == GemmWeightLoad::Standard ? "Standard" : "Interleaved";
}

namespace {

// Holds one overload per TileKernelSpec alternative. std::visit needs a callable for every
// alternative, so a kernel added to the variant must also get an overload here and in HashVisitor,
// or the code does not compile.
struct DebugVisitor {
  std::string& out;

  void operator()(const TileKernelSpec::FillZero& k) const {
    zelvor::DebugStruct(out, "FillZero")
        .field("offset", k.offset)
        .field("bytes", k.bytes)
        .field("padding_only", k.padding_only)
        .finish();
  }
  void operator()(const TileKernelSpec::Gemm& k) const {
    zelvor::DebugStruct(out, "Gemm")
        .field("multiply", k.multiply)
        .field("accumulate", k.accumulate)
        .field("mode", k.mode)
        .field("weights", k.weights)
        .field("inner_block", k.inner_block)
        .field("output_columns", k.output_columns)
        .finish();
  }
  // Kernels without fields print only their bare name, with no braces.
  void operator()(const TileKernelSpec::Gelu&) const { out += "Gelu"; }
  void operator()(const TileKernelSpec::ReductionSum& k) const {
    zelvor::DebugStruct(out, "ReductionSum").field("partials", k.partials).finish();
  }
  void operator()(const TileKernelSpec::Add&) const { out += "Add"; }
  // The attention options nest as a struct of their own, formatted through the shared wrapper in
  // graph_options.
  void operator()(const TileKernelSpec::FlashAttention& k) const {
    zelvor::DebugStruct(out, "FlashAttention")
        .field("options", internal::DebugAttentionOptions{k.options})
        .field("accumulate", k.accumulate)
        .finish();
  }
  void operator()(const TileKernelSpec::AttentionSoftmax& k) const {
    zelvor::DebugStruct(out, "AttentionSoftmax")
        .field("head_dimension", k.head_dimension)
        .field("key_columns", k.key_columns)
        .field("padded_key_columns", k.padded_key_columns)
        .finish();
  }
  void operator()(const TileKernelSpec::AttentionMerge& k) const {
    zelvor::DebugStruct(out, "AttentionMerge")
        .field("value_dimension", k.value_dimension)
        .field("padded_value_dimension", k.padded_value_dimension)
        .field("key_block_columns", k.key_block_columns)
        .field("initial", k.initial)
        .field("final_block", k.final_block)
        .finish();
  }
  void operator()(const TileKernelSpec::Cast& k) const {
    zelvor::DebugStruct(out, "Cast").field("from", k.from).field("to", k.to).finish();
  }
  void operator()(const TileKernelSpec::Rearrange& k) const {
    zelvor::DebugStruct(out, "Rearrange").field("from", k.from).field("to", k.to).finish();
  }
};

// Hashes only the fields of the active alternative. The alternative index is mixed in separately
// by hash_value.
struct HashVisitor {
  std::size_t operator()(const TileKernelSpec::FillZero& k) const {
    return hash_values(k.offset, k.bytes, k.padding_only);
  }
  std::size_t operator()(const TileKernelSpec::Gemm& k) const {
    return hash_values(k.multiply, k.accumulate, k.mode, k.weights, k.inner_block, k.output_columns);
  }
  // Gelu and Add have no fields and both return 0. They are told apart only by the variant index
  // that hash_value folds in first.
  std::size_t operator()(const TileKernelSpec::Gelu&) const { return 0; }
  std::size_t operator()(const TileKernelSpec::ReductionSum& k) const { return hash_values(k.partials); }
  std::size_t operator()(const TileKernelSpec::Add&) const { return 0; }
  std::size_t operator()(const TileKernelSpec::FlashAttention& k) const {
    // The attention options are first reduced to a single value by hash_options, then hashed
    // together with the accumulation precision.
    return hash_values(internal::hash_options(k.options), k.accumulate);
  }
  std::size_t operator()(const TileKernelSpec::AttentionSoftmax& k) const {
    return hash_values(k.head_dimension, k.key_columns, k.padded_key_columns);
  }
  std::size_t operator()(const TileKernelSpec::AttentionMerge& k) const {
    return hash_values(k.value_dimension, k.padded_value_dimension, k.key_block_columns, k.initial, k.final_block);
  }
  std::size_t operator()(const TileKernelSpec::Cast& k) const { return hash_values(k.from, k.to); }
  std::size_t operator()(const TileKernelSpec::Rearrange& k) const { return hash_values(k.from, k.to); }
};

}  // namespace

// Formats whichever alternative is active.
void debug_format(std::string& out, const TileKernelSpec& spec) { std::visit(DebugVisitor{out}, spec.value); }

// Two specs hash alike only if they have the same alternative index and the same field hash.
// Reordering the variant's alternatives therefore changes the hash of every spec.
std::size_t hash_value(const TileKernelSpec& spec) {
  // Seeding with the index keeps Gelu and Add apart, although their visitor hashes are both 0.
  std::size_t seed = hash_values(spec.value.index());
  hash_combine(seed, std::visit(HashVisitor{}, spec.value));
  return seed;
}

}  // namespace txu_codegen::mid::operators
