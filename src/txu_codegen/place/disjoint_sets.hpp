// Union-find over block-value indices: the alias groups of placement. The first argument's root
// survives a union, so which value roots a group is fixed by the order of unions.
#pragma once

#include <cstdint>
#include <vector>

namespace txu_codegen::place {

class DisjointSets {
 public:
  explicit DisjointSets(std::size_t count);

  std::size_t size() const { return parent_.size(); }

  // The root of `i`; every index on the way points to it afterwards.
  std::uint32_t find(std::uint32_t i);

  // Joins the sets of `a` and `b` under the root of `a`.
  void unite(std::uint32_t a, std::uint32_t b);

  const std::vector<std::uint32_t>& parent() const { return parent_; }

 private:
  std::vector<std::uint32_t> parent_;
};

}  // namespace txu_codegen::place
