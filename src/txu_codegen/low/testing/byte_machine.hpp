// Runs the data movement of a tile graph's region on byte buffers (fills, local copies, exchange
// transfers paired as exchange lowering pairs them), so tests can check element placement.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/copy/copy_spans.hpp"
#include "txu_codegen/low/expand/copies.hpp"
#include "txu_codegen/low/graph/tile_graph.hpp"
#include "txu_codegen/storage/byte_spans.hpp"

namespace txu_codegen::low::testing {

// Calls `visit(coordinates)` for every position of the box, the last axis fastest; `padded`
// includes positions up to the physical ends.
inline void for_each_position(const std::vector<mid::layout::ShardExtent>& extents, bool padded,
                              const std::function<void(const std::vector<std::uint32_t>&)>& visit) {
  // A box with no positions on some axis (start at or past the chosen end) visits nothing. Each
  // axis's start becomes the first coordinate.
  std::vector<std::uint32_t> position;
  for (const auto& extent : extents) {
    const std::uint32_t end = padded ? extent.physical_end : extent.logical_end;
    if (extent.start >= end) return;
    position.push_back(extent.start);
  }
  // Works like an odometer. For extents [0, 2) and [0, 3) the visits are (0,0), (0,1), (0,2),
  // (1,0), (1,1), (1,2), and then axis 0 wraps and the loop returns.
  while (true) {
    visit(position);
    std::size_t axis = extents.size();
    while (axis > 0) {
      --axis;
      const std::uint32_t end = padded ? extents[axis].physical_end : extents[axis].logical_end;
      // Increments this axis. If it is still inside its end, this is the next position; otherwise
      // it resets to its start and carries into the axis before it.
      if (++position[axis] < end) break;
      position[axis] = extents[axis].start;
      if (axis == 0) return;
    }
    // With no axes the single empty position has been visited once, and the carry loop never ran,
    // so this return ends the walk.
    if (extents.empty()) return;
  }
}

// The value stored for the tensor element at `position`: its row-major index plus one.
inline std::uint32_t element_code(const graph::BlockValue& value, const std::vector<std::uint32_t>& position) {
  std::uint64_t index = 0;
  // The index comes from the whole tensor's shape, not the block's extents, so an element gets the
  // same code in every block that holds it. For shape [4, 5] and position (2, 3): index = 2 * 5 +
  // 3 = 13, code 14.
  for (std::size_t i = 0; i < position.size(); ++i) index = index * value.tensor.shape[i] + position[i];
  // The result lies in 1..65535, so it is never zero and fits in 16 bits. A written element is
  // therefore told apart from zeroed padding even in 2-byte elements.
  return static_cast<std::uint32_t>(index % 65535 + 1);
}

// Holds one byte buffer per storage root, so block values that share a root read and write the
// same bytes. `values` is a reference, so the table must outlive the machine.
struct ByteMachine {
  const std::vector<graph::BlockValue>& values;
  std::vector<graph::BlockValueId> roots;
  std::vector<std::vector<std::uint8_t>> memory;  // by root

  explicit ByteMachine(const std::vector<graph::BlockValue>& table)
      : values(table), roots(graph::storage_roots(table)), memory(table.size()) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      // An entry whose root is another value aliases that root's buffer and needs no storage of
      // its own.
      if (roots[i].index != i) continue;
      std::uint64_t bytes = table[i].tensor.format.precision.element_size();
      // The size is the element size times the stored length on every axis. For example, 2-byte
      // elements over stored lengths 4 and 8 give 64 bytes.
      for (const auto& extent : table[i].extents) bytes *= extent.stored();
      // Starts at 0xAB rather than zero. Any byte that no fill, copy or zeroing reaches then fails
      // the zero check in `expect_filled`.
      memory[i].assign(bytes, 0xAB);
    }
  }

  // Every access goes through the root, so a write to any alias is seen by all of them.
  std::vector<std::uint8_t>& bytes(graph::BlockValueId id) { return memory[roots[id.index].index]; }

  std::uint32_t element_offset(const graph::BlockValue& value, const std::vector<std::uint32_t>& position) {
    std::vector<mid::layout::ShardExtent> one;
    for (std::size_t i = 0; i < position.size(); ++i) {
      // Builds a one-element box at `position` on every axis, with logical and physical ends both
      // one past it. The first span `byte_spans` returns for that box starts at the element's byte
      // offset.
      one.push_back({static_cast<std::uint16_t>(i), position[i], position[i] + 1, position[i] + 1});
    }
    auto spans = storage::byte_spans(value.tensor.format, value.extents, one, false);
    EXPECT_TRUE(spans.has_value());
    return spans->front().offset;
  }

  // Writes every logical element of `id` with its code.
  void fill(graph::BlockValueId id) {
    const graph::BlockValue& value = values[id.index];
    const std::uint32_t size = value.tensor.format.precision.element_size();
    for_each_position(value.extents, false, [&](const std::vector<std::uint32_t>& position) {
      const std::uint32_t code = element_code(value, position);
      // Copies only the element's `size` bytes of the code into its place in the root buffer.
      std::memcpy(bytes(id).data() + element_offset(value, position), &code, size);
    });
  }

  // Expects every logical element of `id` to hold its code and every other byte to be zero.
  void expect_filled(graph::BlockValueId id) {
    const graph::BlockValue& value = values[id.index];
    const std::uint32_t size = value.tensor.format.precision.element_size();
    // Marks the bytes that logical elements occupy. Every byte left unmarked, such as padding or
    // positions past the logical end, must be zero afterwards.
    std::vector<bool> logical(bytes(id).size(), false);
    for_each_position(value.extents, false, [&](const std::vector<std::uint32_t>& position) {
      const std::uint32_t offset = element_offset(value, position);
      std::uint32_t code = 0;
      // `code` starts at zero and only `size` bytes are copied in. It is compared against the code
      // cut to the same width.
      std::memcpy(&code, bytes(id).data() + offset, size);
      EXPECT_EQ(code, element_code(value, position) & (size == 2 ? 0xFFFFu : 0xFFFFFFFFu))
          << "block " << id.index << " element " << zelvor::debug_string(position);
      for (std::uint32_t b = 0; b < size; ++b) logical[offset + b] = true;
    });
    for (std::size_t b = 0; b < logical.size(); ++b) {
      if (!logical[b]) {
        // Because the buffer began as 0xAB, this passes only where some operation in `run` zeroed
        // the byte.
        EXPECT_EQ(bytes(id)[b], 0) << "block " << id.index << " padding byte " << b;
      }
    }
  }

  // Executes the region's operations in order against the buffers. Kernels, copies and exchanges
  // are looked up by their index into `runs`, `copies` and `phases`.
  void run(const graph::BlockRegion& region, const std::vector<graph::ExchangePhase>& phases,
           const std::vector<graph::KernelRun>& runs, const std::vector<graph::LocalCopy>& copies) {
    using graph::BlockOperation;
    for (const BlockOperation& operation : region) {
      operation.visit(
          [&](const BlockOperation::Kernel& kernel) {
            const graph::KernelRun& run_record = runs[kernel.run];
            // Only the FillZero kernel moves known bytes, so any other kernel stops the run.
            const auto* fill_zero = run_record.spec().get_if<mid::operators::TileKernelSpec::FillZero>();
            ASSERT_NE(fill_zero, nullptr) << "only fills can be simulated";
            auto& target = bytes(run_record.output.shard);
            // The end is summed in 64 bits so that a large offset plus length cannot wrap past the
            // check.
            ASSERT_LE(std::uint64_t{fill_zero->offset} + fill_zero->bytes, target.size());
            std::memset(target.data() + fill_zero->offset, 0, fill_zero->bytes);
          },
          [&](const BlockOperation::LocalCopy& local) {
            const graph::LocalCopy& copy = copies[local.copy.index];
            const auto* strided = copy.pattern.get_if<copy::CopyPattern::Strided>();
            // A strided copy moves `rows` rows of `row_bytes` each. Any other pattern is treated
            // as one row of `copy.bytes`.
            const std::uint32_t rows = strided ? strided->rows : 1;
            const std::uint32_t row_bytes = strided ? strided->row_bytes : copy.bytes;
            for (std::uint32_t r = 0; r < rows; ++r) {
              // Row r starts r strides further on each side. With source stride 16, destination
              // stride 8 and 2 rows, the source rows start at s and s + 16 and the destination
              // rows at d and d + 8.
              const std::uint32_t s = copy.source_offset + (strided ? r * strided->source_stride : 0);
              const std::uint32_t d = copy.destination_offset + (strided ? r * strided->destination_stride : 0);
              ASSERT_LE(std::uint64_t{d} + row_bytes, bytes(copy.destination).size());
              // `memmove` because source and destination may be the same root buffer, and their
              // ranges may overlap.
              std::memmove(bytes(copy.destination).data() + d, bytes(copy.source).data() + s, row_bytes);
            }
          },
          [&](const BlockOperation::Exchange& exchange) {
            // A transfer has one source view and any number of destination views. The source spans
            // are computed once and paired with each destination in turn.
            for (const graph::LogicalExchange& transfer : phases[exchange.phase.index].transfers) {
              // `transfer.span_order` chooses which of the two span functions describes both
              // sides. Source and destination are always described by the same one.
              const auto spans = transfer.span_order(values) ? expand::copies::view_byte_spans
                                                             : expand::copies::logical_view_byte_spans;
              auto source = spans(values[transfer.source.shard.index], transfer.source);
              ASSERT_TRUE(source.has_value());
              for (const graph::ShardView& view : transfer.destinations) {
                auto destination = spans(values[view.shard.index], view);
                ASSERT_TRUE(destination.has_value());
                // `for_each_copy_span` walks the two span lists together and calls back with a
                // source offset, a destination offset and a byte count for each matching piece.
                auto walked = copy::for_each_copy_span(
                    *source, *destination, [&](std::uint32_t s, std::uint32_t d, std::uint32_t n) {
                      std::memcpy(bytes(view.shard).data() + d, bytes(transfer.source.shard).data() + s, n);
                    });
                ASSERT_TRUE(walked.has_value());
              }
            }
          },
          [](const BlockOperation::Repeat&) { FAIL() << "repeats cannot be simulated"; },
          // A checkpoint moves no data.
          [](const BlockOperation::Checkpoint&) {});
      // ASSERT and FAIL inside a visitor lambda only return from that lambda. This check stops the
      // run at the first fatal failure instead of going on with later operations.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
};

}  // namespace txu_codegen::low::testing
