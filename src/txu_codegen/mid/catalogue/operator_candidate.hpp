// A catalogue entry: an operator plan template and how its formats bind to the operation's
// operands; and an ordered candidate list that keeps the first of equal candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "txu_codegen/mid/operator/operator_plan.hpp"

namespace txu_codegen::mid::catalogue {

// Fixed: the template's formats are used as they stand. InputFormat(i): the formats follow the
// current format of operand i (its precision must equal the template's). CompatibleInputFormat(i):
// as InputFormat, only when operand i's element order is of the same kind as the template's.
struct CandidateLayoutSource {
  enum class Kind : std::uint8_t { Fixed = 0, InputFormat = 1, CompatibleInputFormat = 2 };
  Kind kind = Kind::Fixed;
  std::uint16_t index = 0;  // the operand of the indexed kinds; 0 for Fixed

  static constexpr CandidateLayoutSource fixed() { return CandidateLayoutSource{}; }
  static constexpr CandidateLayoutSource input_format(std::uint16_t operand) {
    return CandidateLayoutSource{Kind::InputFormat, operand};
  }
  static constexpr CandidateLayoutSource compatible_input_format(std::uint16_t operand) {
    return CandidateLayoutSource{Kind::CompatibleInputFormat, operand};
  }

  // The same kind and, for the indexed kinds, the same operand; `index` means nothing for Fixed.
  friend constexpr bool operator==(const CandidateLayoutSource& a, const CandidateLayoutSource& b) {
    return a.kind == b.kind && (a.kind == Kind::Fixed || a.index == b.index);
  }
};

void debug_format(std::string& out, const CandidateLayoutSource& source);

struct OperatorCandidate {
  operators::OperatorPlan plan;
  CandidateLayoutSource layout_source;

  // The same candidate with its plan's dispatch replaced.
  OperatorCandidate with_dispatch(operators::OperatorDispatch dispatch) const&;
  OperatorCandidate with_dispatch(operators::OperatorDispatch dispatch) &&;

  friend bool operator==(const OperatorCandidate&, const OperatorCandidate&) = default;
};

void debug_format(std::string& out, const OperatorCandidate& candidate);

}  // namespace txu_codegen::mid::catalogue

template <>
struct std::hash<txu_codegen::mid::catalogue::OperatorCandidate> {
  std::size_t operator()(const txu_codegen::mid::catalogue::OperatorCandidate& candidate) const noexcept;
};

namespace txu_codegen::mid::catalogue {

// Candidates in insertion order without repeats: a candidate equal to one already held is not
// added again. Membership is a hash lookup, so building a catalogue stays linear.
class OperatorCandidateList {
 public:
  bool contains(const OperatorCandidate& candidate) const;
  // Appends the candidate unless an equal one is held; returns whether it was appended.
  bool push(OperatorCandidate candidate);
  // Pushes every candidate in order.
  void append(std::vector<OperatorCandidate> candidates);

  const std::vector<OperatorCandidate>& candidates() const { return candidates_; }
  std::size_t size() const { return candidates_.size(); }
  std::vector<OperatorCandidate> into_vector() && { return std::move(candidates_); }

 private:
  bool contains(const OperatorCandidate& candidate, std::size_t hash) const;

  std::vector<OperatorCandidate> candidates_;
  std::unordered_map<std::size_t, std::vector<std::size_t>> positions_by_hash_;
};

// The candidates in order with repeats removed (the first occurrence stays).
std::vector<OperatorCandidate> deduplicate(std::vector<OperatorCandidate> candidates);

}  // namespace txu_codegen::mid::catalogue
