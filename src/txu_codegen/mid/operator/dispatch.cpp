// Debug form and hashing of operator dispatches.
#include "txu_codegen/mid/operator/dispatch.hpp"

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators {

using txu_codegen::internal::hash_combine;
using txu_codegen::internal::hash_values;

// Gives operator dispatches and GEMM distributions a debug form and a hash. Debug printing uses
// DebugVisitor over the five dispatch alternatives, each printed as a named struct, and the GEMM
// distribution has its own overload. Hashing seeds with the variant's active index, then combines
// a per-alternative value from HashVisitor. This keeps alternatives with the same field types
// apart, such as BlockedAttention and MaterializedAttention. GemmDistribution is hashed the same
// way, index first.
void debug_format(std::string& out, PointwiseInputMapping mapping) {
  // Any value other than BroadcastToOutput prints as TileLocal.
  out += mapping == PointwiseInputMapping::BroadcastToOutput ? "BroadcastToOutput" : "TileLocal";
}

void debug_format(std::string& out, const GemmDistribution& distribution) {
  // Only ParallelReduction carries fields, so the other alternative, OutputStationary, prints as a
  // bare name.
  if (const auto* reduction = distribution.get_if<GemmDistribution::ParallelReduction>()) {
    zelvor::DebugStruct(out, "ParallelReduction")
        .field("row_partitions", reduction->row_partitions)
        .field("column_partitions", reduction->column_partitions)
        .field("inner_partitions", reduction->inner_partitions)
        .field("result_row_partitions", reduction->result_row_partitions)
        .field("result_column_partitions", reduction->result_column_partitions)
        .field("reduction_staging", reduction->reduction_staging)
        .finish();
  } else {
    out += "OutputStationary";
  }
}

namespace {

struct DebugVisitor {
  std::string& out;

  void operator()(const OperatorDispatch::Pointwise& d) const {
    zelvor::DebugStruct(out, "Pointwise").field("kernel", d.kernel).field("input_mapping", d.input_mapping).finish();
  }
  void operator()(const OperatorDispatch::BlockedGemm& d) const {
    zelvor::DebugStruct(out, "BlockedGemm")
        .field("inner_block", d.inner_block)
        .field("output_column_block", d.output_column_block)
        .field("orientation", d.orientation)
        .field("distribution", d.distribution)
        .finish();
  }
  void operator()(const OperatorDispatch::BlockedAttention& d) const {
    zelvor::DebugStruct(out, "BlockedAttention")
        .field("query_key", d.query_key)
        .field("probability_value", d.probability_value)
        .field("query_block_rows", d.query_block_rows)
        .field("key_block_rows", d.key_block_rows)
        .field("padded_query_dimension", d.padded_query_dimension)
        .field("padded_value_dimension", d.padded_value_dimension)
        .finish();
  }
  void operator()(const OperatorDispatch::MaterializedAttention& d) const {
    zelvor::DebugStruct(out, "MaterializedAttention")
        .field("query_key", d.query_key)
        .field("probability_value", d.probability_value)
        .field("query_block_rows", d.query_block_rows)
        .field("padded_key_rows", d.padded_key_rows)
        .field("padded_query_dimension", d.padded_query_dimension)
        .field("padded_value_dimension", d.padded_value_dimension)
        .finish();
  }
  void operator()(const OperatorDispatch::View&) const { out += "View"; }
};

struct HashVisitor {
  // Each hash covers exactly the fields the matching debug form prints, which is every field of
  // that alternative.
  std::size_t operator()(const OperatorDispatch::Pointwise& d) const { return hash_values(d.kernel, d.input_mapping); }
  std::size_t operator()(const OperatorDispatch::BlockedGemm& d) const {
    return hash_values(d.inner_block, d.output_column_block, d.orientation, d.distribution);
  }
  std::size_t operator()(const OperatorDispatch::BlockedAttention& d) const {
    return hash_values(d.query_key, d.probability_value, d.query_block_rows, d.key_block_rows, d.padded_query_dimension,
                       d.padded_value_dimension);
  }
  std::size_t operator()(const OperatorDispatch::MaterializedAttention& d) const {
    return hash_values(d.query_key, d.probability_value, d.query_block_rows, d.padded_key_rows,
                       d.padded_query_dimension, d.padded_value_dimension);
  }
  // View has no fields, and a constant zero is enough because the variant index is already in the
  // seed.
  std::size_t operator()(const OperatorDispatch::View&) const { return 0; }
};

}  // namespace

// The visitor holds `out` by reference and appends to it.
void debug_format(std::string& out, const OperatorDispatch& dispatch) { std::visit(DebugVisitor{out}, dispatch.value); }

std::size_t hash_value(const GemmDistribution& distribution) {
  // Seeding with the active index separates OutputStationary, which adds nothing further, from
  // every ParallelReduction.
  std::size_t seed = hash_values(distribution.value.index());
  if (const auto* r = distribution.get_if<GemmDistribution::ParallelReduction>()) {
    hash_combine(seed, hash_values(r->row_partitions, r->column_partitions, r->inner_partitions,
                                   r->result_row_partitions, r->result_column_partitions, r->reduction_staging));
  }
  return seed;
}

std::size_t hash_value(const OperatorDispatch& dispatch) {
  std::size_t seed = hash_values(dispatch.value.index());
  // The per-alternative value is combined after the index, and for BlockedGemm it also covers the
  // distribution.
  hash_combine(seed, std::visit(HashVisitor{}, dispatch.value));
  return seed;
}

}  // namespace txu_codegen::mid::operators
