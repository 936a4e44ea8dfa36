// The selection steps of candidate retention: the Pareto filter within compatibility classes, the
// sort, family representatives, the fill and the input-format twins.
#include "txu_codegen/mid/candidates/retain.hpp"

#include <algorithm>
#include <tuple>

#include "txu_codegen/mid/candidates/operator_compatibility.hpp"

namespace txu_codegen::mid::candidates {

namespace {

struct Triple {
  std::size_t plan;  // index into the input plans
  PricedPlan price;
  OperatorCompatibility compatibility;
};

auto sort_key(const Triple& triple) {
  const planner::PlanMetrics& m = triple.price.metrics;
  return std::tuple(m.standard_contiguous_overflow, m.estimated_cycles, m.peak_total_bytes, m.peak_interleaved_bytes,
                    m.exchange_row_bytes);
}

// A plan whose implementation cannot be built never counts as fitting, whatever its (zero)
// overflow says: otherwise it would push out every buildable plan that overflows.
bool fitting(const Triple& triple) {
  return triple.price.implementable && triple.price.metrics.standard_contiguous_overflow == 0;
}

}  // namespace

std::vector<operators::OperatorPlan> select_retained_candidates(std::vector<operators::OperatorPlan> plans,
                                                                std::span<const PricedPlan> prices, std::size_t width) {
  // Pareto filter within compatibility classes, in input order.
  std::vector<Triple> kept;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Triple triple{i, prices[i], operator_candidate_compatibility(plans[i])};
    const bool dominated = std::ranges::any_of(kept, [&](const Triple& other) {
      return other.compatibility == triple.compatibility && other.price.metrics.dominates(triple.price.metrics);
    });
    if (dominated) continue;
    std::erase_if(kept, [&](const Triple& other) {
      return other.compatibility == triple.compatibility && triple.price.metrics.dominates(other.price.metrics);
    });
    kept.push_back(std::move(triple));
  }

  std::ranges::stable_sort(kept, [](const Triple& a, const Triple& b) { return sort_key(a) < sort_key(b); });

  const bool only_fitting = std::ranges::any_of(kept, fitting);
  const auto eligible = [&](const Triple& triple) { return !only_fitting || fitting(triple); };
  std::vector<bool> selected(kept.size(), false);
  std::size_t selected_count = 0;
  const auto select = [&](std::size_t position) {
    if (!selected[position]) {
      selected[position] = true;
      ++selected_count;
    }
  };

  // One representative per family, best first.
  std::vector<PlanFamily> families;
  for (std::size_t p = 0; p < kept.size() && selected_count < width; ++p) {
    if (!eligible(kept[p])) continue;
    PlanFamily family = plan_family(kept[p].compatibility);
    if (std::ranges::find(families, family) != families.end()) continue;
    families.push_back(std::move(family));
    select(p);
  }
  // Fill with the best remaining plans.
  for (std::size_t p = 0; p < kept.size() && selected_count < width; ++p) {
    if (eligible(kept[p])) select(p);
  }

  // Input-format twins of the plans selected so far: the same operator, dispatch and output
  // requirement, other input classes, the same cycles and overflow.
  std::vector<std::size_t> representatives;
  for (std::size_t p = 0; p < kept.size(); ++p) {
    if (selected[p]) representatives.push_back(p);
  }
  for (const std::size_t p : representatives) {
    const operators::OperatorPlan& plan = plans[kept[p].plan];
    const planner::PlanMetrics& metrics = kept[p].price.metrics;
    for (std::size_t q = 0; q < kept.size(); ++q) {
      const operators::OperatorPlan& other = plans[kept[q].plan];
      if (other.op == plan.op && other.dispatch == plan.dispatch &&
          other.requirements.output == plan.requirements.output &&
          kept[q].compatibility.inputs != kept[p].compatibility.inputs &&
          kept[q].price.metrics.estimated_cycles == metrics.estimated_cycles &&
          kept[q].price.metrics.standard_contiguous_overflow == metrics.standard_contiguous_overflow) {
        select(q);
        break;
      }
    }
  }

  std::vector<operators::OperatorPlan> result;
  result.reserve(selected_count);
  for (std::size_t p = 0; p < kept.size(); ++p) {
    if (selected[p]) result.push_back(std::move(plans[kept[p].plan]));
  }
  return result;
}

}  // namespace txu_codegen::mid::candidates
