// Operator candidates: dispatch replacement, debug form, hashing and the deduplicating list.
#include "txu_codegen/mid/catalogue/operator_candidate.hpp"

#include <algorithm>

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::catalogue {

// Fixed prints its bare name with no index, matching operator== and the hash, which both ignore
// `index` for Fixed. The indexed kinds print the operand as a tuple field. A kind outside the
// three enumerators appends nothing.
void debug_format(std::string& out, const CandidateLayoutSource& source) {
  switch (source.kind) {
    case CandidateLayoutSource::Kind::Fixed:
      out += "Fixed";
      return;
    case CandidateLayoutSource::Kind::InputFormat:
      zelvor::debug_tuple(out, "InputFormat", source.index);
      return;
    case CandidateLayoutSource::Kind::CompatibleInputFormat:
      zelvor::debug_tuple(out, "CompatibleInputFormat", source.index);
      return;
  }
}

// Copies the whole candidate and replaces only the plan's dispatch, so the caller's candidate
// stays unchanged.
OperatorCandidate OperatorCandidate::with_dispatch(operators::OperatorDispatch dispatch) const& {
  OperatorCandidate copy = *this;
  copy.plan.dispatch = std::move(dispatch);
  return copy;
}

// Rvalue overload: moves the new dispatch into this candidate's own plan and moves the candidate
// out, so no plan is copied; `*this` is left moved-from.
OperatorCandidate OperatorCandidate::with_dispatch(operators::OperatorDispatch dispatch) && {
  plan.dispatch = std::move(dispatch);
  return std::move(*this);
}

void debug_format(std::string& out, const OperatorCandidate& candidate) {
  zelvor::DebugStruct(out, "OperatorCandidate")
      .field("plan", candidate.plan)
      .field("layout_source", candidate.layout_source)
      .finish();
}

bool OperatorCandidateList::contains(const OperatorCandidate& candidate) const {
  return contains(candidate, std::hash<OperatorCandidate>{}(candidate));
}

// A hash hit is only a shortlist. Every position that shares the hash is compared with ==, so two
// unequal candidates that collide are both kept.
bool OperatorCandidateList::contains(const OperatorCandidate& candidate, std::size_t hash) const {
  auto found = positions_by_hash_.find(hash);
  if (found == positions_by_hash_.end()) return false;
  return std::ranges::any_of(found->second, [&](std::size_t position) { return candidates_[position] == candidate; });
}

// The hash is computed once and serves both the lookup and the bucket. The recorded position is
// `candidates_.size()` read before the push_back, which is exactly the index the new candidate
// takes.
bool OperatorCandidateList::push(OperatorCandidate candidate) {
  std::size_t const hash = std::hash<OperatorCandidate>{}(candidate);
  if (contains(candidate, hash)) return false;
  positions_by_hash_[hash].push_back(candidates_.size());
  candidates_.push_back(std::move(candidate));
  return true;
}

void OperatorCandidateList::append(std::vector<OperatorCandidate> candidates) {
  for (OperatorCandidate& candidate : candidates) push(std::move(candidate));
}

// Keeps the first of equal candidates; for example, [A, B, A2] with A2 == A gives [A, B].
std::vector<OperatorCandidate> deduplicate(std::vector<OperatorCandidate> candidates) {
  OperatorCandidateList list;
  list.append(std::move(candidates));
  return std::move(list).into_vector();
}

}  // namespace txu_codegen::mid::catalogue

// For Fixed the index is hashed as 0. Two Fixed candidates that differ only in a leftover index
// compare equal, and this keeps their hashes equal as well.
std::size_t std::hash<txu_codegen::mid::catalogue::OperatorCandidate>::operator()(
    const txu_codegen::mid::catalogue::OperatorCandidate& candidate) const noexcept {
  using Kind = txu_codegen::mid::catalogue::CandidateLayoutSource::Kind;
  const auto& source = candidate.layout_source;
  return txu_codegen::internal::hash_values(candidate.plan, static_cast<std::uint8_t>(source.kind),
                                            source.kind == Kind::Fixed ? std::uint16_t{0} : source.index);
}
