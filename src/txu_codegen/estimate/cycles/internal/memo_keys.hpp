// The keys of the memoizing cost model's two tables, with hashing and equality that also accept
// borrowed views of a key, so that a lookup copies nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "txu_codegen/graph/tensor_shape.hpp"
#include "txu_codegen/internal/hash.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_codegen/mid/layout/tensor_format.hpp"
#include "txu_codegen/mid/layout/tensor_layout.hpp"
#include "txu_codegen/mid/operator/conversion_plan.hpp"
#include "txu_codegen/mid/operator/operator_plan.hpp"

namespace txu_codegen::estimate::cycles::internal {

// A conversion question, borrowed.
struct ConversionQuery {
  // Every field is a reference, so a query is valid only during the call that built it and must
  // never be stored in a map.
  const graph::TensorShape& shape;
  txu_codegen::mid::layout::Precision precision;
  txu_codegen::mid::operators::ConversionStrategy strategy;
  const txu_codegen::mid::layout::Layout& from;
  const txu_codegen::mid::layout::Layout& to;
};

// A conversion question, owned: the key of the conversion memo.
struct ConversionKey {
  // Owns copies of every field, so a map entry outlives the arguments of the call that inserted
  // it.
  graph::TensorShape shape;
  txu_codegen::mid::layout::Precision precision;
  txu_codegen::mid::operators::ConversionStrategy strategy;
  txu_codegen::mid::layout::Layout from;
  txu_codegen::mid::layout::Layout to;

  // Copies every borrowed field; the memo does this only on a miss, when it inserts.
  explicit ConversionKey(const ConversionQuery& query)
      : shape(query.shape), precision(query.precision), strategy(query.strategy), from(query.from), to(query.to) {}

  // Reborrows its own fields, so keys and queries hash and compare through one code path and
  // cannot disagree.
  ConversionQuery query() const { return ConversionQuery{shape, precision, strategy, from, to}; }
};

// `is_transparent` on both the hash and the equality lets `find` take a ConversionQuery directly,
// without building a key.
struct ConversionKeyHash {
  using is_transparent = void;
  std::size_t operator()(const ConversionQuery& q) const {
    return txu_codegen::internal::hash_values(q.shape, q.precision, q.strategy, q.from, q.to);
  }
  std::size_t operator()(const ConversionKey& key) const { return (*this)(key.query()); }
};

struct ConversionKeyEqual {
  using is_transparent = void;
  static bool equal(const ConversionQuery& a, const ConversionQuery& b) {
    // The cheap scalar fields are compared first, so most mismatches fail before shapes and
    // layouts are compared.
    return a.precision == b.precision && a.strategy == b.strategy && a.shape == b.shape && a.from == b.from &&
           a.to == b.to;
  }
  // Takes any mix of key and query; the `as_query` overloads accept only those two types.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return equal(as_query(a), as_query(b));
  }

 private:
  static ConversionQuery as_query(const ConversionQuery& q) { return q; }
  static ConversionQuery as_query(const ConversionKey& key) { return key.query(); }
};

// An implementation question, borrowed.
struct ImplementationQuery {
  const txu_codegen::mid::operators::OperatorPlan& plan;
  // A borrowed view of the caller's inputs; input order is part of the question.
  std::span<const txu_codegen::mid::layout::TensorType> inputs;
  const txu_codegen::mid::layout::TensorType& output;
};

// An implementation question, owned: the key of the implementation memo.
struct ImplementationKey {
  txu_codegen::mid::operators::OperatorPlan plan;
  // An owned copy of the inputs, so the span in `query()` points into the key itself.
  std::vector<txu_codegen::mid::layout::TensorType> inputs;
  txu_codegen::mid::layout::TensorType output;

  explicit ImplementationKey(const ImplementationQuery& query)
      : plan(query.plan), inputs(query.inputs.begin(), query.inputs.end()), output(query.output) {}

  ImplementationQuery query() const { return ImplementationQuery{plan, inputs, output}; }
};

struct ImplementationKeyHash {
  using is_transparent = void;
  std::size_t operator()(const ImplementationQuery& q) const {
    // Plan and output are hashed first, then the inputs are folded in one by one, so the hash
    // depends on input order, as `std::ranges::equal` does.
    std::size_t seed = txu_codegen::internal::hash_values(q.plan, q.output);
    txu_codegen::internal::hash_range(seed, q.inputs);
    return seed;
  }
  // Hashing a key through `query()` gives the same value as hashing an equal query, which
  // transparent lookup relies on.
  std::size_t operator()(const ImplementationKey& key) const { return (*this)(key.query()); }
};

struct ImplementationKeyEqual {
  using is_transparent = void;
  static bool equal(const ImplementationQuery& a, const ImplementationQuery& b) {
    // The output and the inputs are compared before the plan, so a plan comparison happens only
    // when the operand types already match.
    return a.output == b.output && std::ranges::equal(a.inputs, b.inputs) && a.plan == b.plan;
  }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return equal(as_query(a), as_query(b));
  }

 private:
  static ImplementationQuery as_query(const ImplementationQuery& q) { return q; }
  static ImplementationQuery as_query(const ImplementationKey& key) { return key.query(); }
};

}  // namespace txu_codegen::estimate::cycles::internal
