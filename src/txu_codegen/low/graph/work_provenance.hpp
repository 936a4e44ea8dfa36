// Why a piece of tile work exists and which compute-graph operation and mid-level value it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"

namespace txu_codegen::low::graph {

enum class WorkReason : std::uint8_t {
  OperatorKernel = 0,       // the kernel work of an operator
  OperatorInputs = 1,       // moving or staging operator inputs (also merged phases)
  PrecisionCast = 2,        // a conversion that changes precision
  LayoutRearrangement = 3,  // a conversion that keeps precision and changes layout
  Repeat = 4,               // a repeat
};

void debug_format(std::string& out, WorkReason reason);

struct WorkProvenance {
  std::optional<txu_codegen::graph::OperationId> operation;  // the source compute-graph operation
  std::optional<mid::MidValueId> value;                      // the value the work produces, if single
  WorkReason reason = WorkReason::OperatorKernel;

  friend bool operator==(const WorkProvenance&, const WorkProvenance&) = default;
};

void debug_format(std::string& out, const WorkProvenance& provenance);

std::size_t hash_value(const WorkProvenance& provenance);

}  // namespace txu_codegen::low::graph
