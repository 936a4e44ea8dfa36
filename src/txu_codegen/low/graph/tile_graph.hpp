// The tile graph: the logical per-tile schedule of one planned program (block values, exchange
// phases, kernel runs, local copies and the body region), built once and then shared read-only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "txu_codegen/estimate/program/program_cycles.hpp"
#include "txu_codegen/graph/ids.hpp"
#include "txu_codegen/low/copy/copy_operation.hpp"
#include "txu_codegen/low/graph/block_region.hpp"
#include "txu_codegen/low/graph/block_value.hpp"
#include "txu_codegen/low/graph/ids.hpp"
#include "txu_codegen/low/graph/kernel_run.hpp"
#include "txu_codegen/low/graph/logical_exchange.hpp"
#include "txu_codegen/mid/mid_value_id.hpp"
#include "txu_codegen/mid/program.hpp"

namespace txu_codegen::low::graph {

using LocalCopy = copy::CopyOperation<BlockValueId>;

// One host-provided input.
struct ProgramInput {
  std::string name;
  std::vector<BlockValueId> blocks;  // the input value's shards in layout order
  mid::MidValueId value;
  std::uint8_t kind = 0;  // 0 host input, 1 parameter

  friend bool operator==(const ProgramInput&, const ProgramInput&) = default;
};

struct ValueBlocks {
  std::vector<BlockValueId> blocks;  // in layout order
  mid::MidValueId value;

  friend bool operator==(const ValueBlocks&, const ValueBlocks&) = default;
};

struct TileGraph {
  std::vector<BlockValue> values;              // indexed by BlockValueId
  std::vector<ExchangePhase> exchange_phases;  // indexed by ExchangePhaseId
  std::vector<KernelRun> kernel_runs;          // indexed by kernel-run index
  std::vector<LocalCopy> local_copies;         // indexed by LocalCopyId
  BlockRegion body;                            // the top-level schedule
  std::vector<ProgramInput> inputs;            // one per program input, in input order
  std::vector<ValueBlocks> value_blocks;       // every mid-level value with a shard, in value order
  std::vector<ValueBlocks> outputs;            // one per declared output, in output order
  std::vector<mid::MidValue> mid_values;       // the mid-level program's values
  // The source operation and results of the last top-level operation of every run of operations
  // from one source operation (the checkpoint boundaries).
  std::vector<std::pair<txu_codegen::graph::OperationId, std::vector<mid::MidValueId>>> operation_results;
  // The mid-level program's estimated cycles and exchange cycles, carried unchanged.
  txu_codegen::estimate::program::ProgramCycles estimate;
  std::uint16_t tile_count = 0;  // nonzero

  friend bool operator==(const TileGraph&, const TileGraph&) = default;
};

void debug_format(std::string& out, const ProgramInput& input);
void debug_format(std::string& out, const ValueBlocks& blocks);

}  // namespace txu_codegen::low::graph
