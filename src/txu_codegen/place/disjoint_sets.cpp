// Union-find with path compression.
#include "txu_codegen/place/disjoint_sets.hpp"

#include <cassert>
#include <numeric>

namespace txu_codegen::place {

// Each index starts as its own root.
DisjointSets::DisjointSets(std::size_t count) : parent_(count) { std::iota(parent_.begin(), parent_.end(), 0u); }

std::uint32_t DisjointSets::find(std::uint32_t i) {
  assert(i < parent_.size());
  std::uint32_t root = i;
  while (parent_[root] != root) root = parent_[root];
  // After finding the root, a second pass points every index on the path straight at it. There is
  // no union by rank, so unite alone decides which value is the root.
  while (parent_[i] != root) {
    std::uint32_t const next = parent_[i];
    parent_[i] = root;
    i = next;
  }
  return root;
}

void DisjointSets::unite(std::uint32_t a, std::uint32_t b) {
  std::uint32_t const ra = find(a);
  std::uint32_t const rb = find(b);
  // The root of `b` goes under the root of `a`; uniting already-joined sets changes nothing.
  if (ra != rb) parent_[rb] = ra;
}

}  // namespace txu_codegen::place
