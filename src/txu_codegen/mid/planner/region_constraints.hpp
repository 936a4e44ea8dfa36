// What the planning of a repeat body must respect: the iteration counts of its iterated arguments
// and the pairs of yield and argument of its carried values. Empty for the top-level region.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "txu_codegen/graph/ids.hpp"

namespace txu_codegen::mid::planner {

struct RegionPlanningConstraints {
  std::map<graph::ValueId, std::uint32_t> iteration_counts;
  std::vector<std::pair<graph::ValueId, graph::ValueId>> carried_pairs;  // (yield, argument)
};

}  // namespace txu_codegen::mid::planner
