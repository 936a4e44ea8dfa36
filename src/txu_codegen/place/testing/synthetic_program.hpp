// A seeded synthetic projected program for placement tests and benchmarks: per tile a chain of
// kernel runs over standard and interleaved block values of random sizes (some needing whole
// memory elements, aligned accesses or tail bytes), local copies, values written in place,
// exchange phases between neighbouring tiles and one repeat with carried, invariant and iterated
// inputs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "txu_codegen/place/testing/low_program_builder.hpp"

namespace txu_codegen::place::testing {

// Runs `values_per_tile` rounds. Each round adds exactly one new value per tile: a copy, an
// in-place result, a fresh kernel output or a received exchange value. Seed values and the final
// repeat's blocks come on top of these.
inline low::LowProgram synthetic_program(std::uint16_t tile_count, std::uint32_t values_per_tile, std::uint32_t seed) {
  using low::graph::BlockOrigin;
  using low::graph::BlockValueId;
  using mid::layout::MemoryClass;
  // All randomness goes through `uniform` in a fixed call order, so one seed and the same
  // arguments always give the same program on one standard library.
  std::mt19937 rng(seed);
  auto const uniform = [&rng](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(rng);
  };
  LowProgramBuilder builder(tile_count);
  std::vector<std::vector<BlockValueId>> produced(tile_count);
  std::vector<BlockValueId> inputs;
  std::vector<BlockValueId> outputs;

  auto const fresh = [&](std::uint16_t tile) {
    // About one value in four is interleaved.
    bool const interleaved = uniform(0, 3) == 0;
    // Clearing the low two bits rounds down to a multiple of 4. For example, 2503 becomes 2500,
    // and the lower bounds 16 and 1024 stay as they are.
    std::uint32_t const bytes = (interleaved ? uniform(1024, 6000) : uniform(16, 2500)) & ~3u;  // whole words
    return builder.block(tile, bytes, interleaved ? MemoryClass::Txu21Interleaved : MemoryClass::Txu21Standard);
  };
  auto const requirements = [&](std::size_t operands) {
    low::call::KernelRequirements needs;
    for (std::size_t i = 0; i < operands; ++i) {
      // Access alignments are powers of two from 4 to 64. About a quarter of accesses also ask for
      // 1 to 64 tail bytes.
      needs.accesses.push_back({{}, std::uint32_t{1} << uniform(2, 6), uniform(0, 3) == 0 ? uniform(1, 64) : 0});
    }
    // Output alignment is a power of two from 4 to 32.
    needs.alignment = std::uint32_t{1} << uniform(2, 5);
    // About one kernel in ten needs input 0 and the output to own distinct memory elements.
    if (uniform(0, 9) == 0) {
      needs.distinct_elements.push_back(
          {mid::operators::MemoryOperand::input(0), mid::operators::MemoryOperand::output()});
    }
    return needs;
  };

  for (std::uint16_t t = 0; t < tile_count; ++t) {
    // Three seed values per tile give recent() a choice from the start. The first seed value
    // becomes a program input.
    for (int i = 0; i < 3; ++i) produced[t].push_back(fresh(t));
    inputs.push_back(produced[t].front());
  }
  std::uint32_t const rounds = values_per_tile;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    // Rounds 15, 31, 47 and so on are exchange rounds, but only with more than one tile.
    if (round % 16 == 15 && tile_count > 1) {
      // Every tile sends its newest value to the next tile.
      std::vector<std::pair<BlockValueId, std::vector<BlockValueId>>> transfers;
      std::vector<BlockValueId> received(tile_count);
      for (std::uint16_t t = 0; t < tile_count; ++t) {
        // The tiles form a ring, so the last tile sends to tile 0.
        auto const next = static_cast<std::uint16_t>((t + 1) % tile_count);
        const low::graph::BlockValue& source = builder.value(produced[t].back());
        // The received value matches the source's length, precision and class, but is a separate
        // value on the next tile.
        received[next] = builder.shaped(next, {source.extents[0].physical_end}, source.tensor.format.precision,
                                        source.tensor.format.layout.memory_class);
        transfers.push_back({produced[t].back(), {received[next]}});
      }
      builder.add_everywhere(builder.exchange(transfers));
      // Received values join each tile's history, so later rounds can read them.
      for (std::uint16_t t = 0; t < tile_count; ++t) produced[t].push_back(received[t]);
      continue;
    }
    for (std::uint16_t t = 0; t < tile_count; ++t) {
      std::vector<BlockValueId>& mine = produced[t];
      auto const recent = [&] {
        // Picks one of the up to seven newest values. With three values the index is 2, 1 or 0;
        // capping at size-1 keeps it in range.
        return mine[mine.size() - 1 - uniform(0, std::min<std::uint32_t>(6, mine.size() - 1))];
      };
      // Kind 0 (one in ten) is a copy, kind 1 (one in ten) writes in place, and the rest are
      // two-operand kernels.
      std::uint32_t const kind = uniform(0, 9);
      if (kind == 0) {
        BlockValueId const source = recent();
        BlockValueId const destination = builder.block(t, builder.value(source).extents[0].physical_end,
                                                       builder.value(source).tensor.format.layout.memory_class);
        builder.add(t, builder.copy(source, destination));
        mine.push_back(destination);
      } else if (kind == 1) {
        // Written over its input.
        BlockValueId const over = recent();
        const low::graph::BlockValue& old = builder.value(over);
        // The result has the same length and class as `over`, and its origin marks it as written
        // in place over `over`.
        BlockValueId const result = builder.block(t, old.extents[0].physical_end, old.tensor.format.layout.memory_class,
                                                  BlockOrigin::in_place(over));
        builder.add(t, builder.kernel({over}, result, requirements(1)));
        mine.push_back(result);
      } else {
        // The two picks may be the same value.
        std::vector<BlockValueId> operands{recent(), recent()};
        BlockValueId const result = fresh(t);
        builder.add(t, builder.kernel(operands, result, requirements(2)));
        mine.push_back(result);
      }
    }
  }

  // One repeat per tile: a carried value, an invariant and an iterated input of three blocks.
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    low::RepeatRun run;
    run.count = 3;
    run.body.tile = t;
    // The newest value is carried in and the second newest is the invariant source. Each tile has
    // at least three values, so size-2 is always valid.
    BlockValueId const initial = produced[t].back();
    std::uint32_t const bytes = builder.value(initial).extents[0].physical_end;
    MemoryClass const memory_class = builder.value(initial).tensor.format.layout.memory_class;
    // Argument, yielded and result are three new blocks the size of the initial value;
    // collect_repeat_constraints later unites all four.
    low::graph::RepeatCarried carried{initial, builder.block(t, bytes, memory_class),
                                      builder.block(t, bytes, memory_class), builder.block(t, bytes, memory_class)};
    BlockValueId const source = produced[t][produced[t].size() - 2];
    const low::graph::BlockValue& source_value = builder.value(source);
    low::graph::RepeatInvariant invariant{
        source, builder.shaped(t, {source_value.extents[0].physical_end}, source_value.tensor.format.precision,
                               source_value.tensor.format.layout.memory_class)};
    low::graph::RepeatIterated iterated;
    std::uint32_t const element = uniform(64, 512);
    for (int i = 0; i < 3; ++i) iterated.blocks.push_back(builder.block(t, element));
    iterated.argument = builder.block(t, element);
    // The element size is rounded up to a multiple of 64, plus 128 bytes. For example, 100 gives
    // 128 + 128 = 256, and 512 gives 640. The 128 exceeds the largest tail of 64 that
    // requirements() can ask for.
    iterated.stride = (element + 63) / 64 * 64 + 128;  // room for access tail bytes
    iterated.alignment = 16;
    // The body's single kernel is stored in the graph like any other. It reads the three arguments
    // and writes the yielded value.
    run.body.work.push_back(
        builder.kernel({carried.argument, invariant.argument, iterated.argument}, carried.yielded, requirements(3)));
    run.carried.push_back(carried);
    run.invariants.push_back(invariant);
    run.iterated.push_back(iterated);
    // The repeat comes after all rounds, so it is the last item on each tile.
    builder.add(t, builder.repeat(std::move(run)));
    // Carried results become the program outputs, while the first seed value of each tile is the
    // input.
    outputs.push_back(carried.result);
  }
  builder.input(inputs);
  builder.output(outputs);
  return builder.build();
}

}  // namespace txu_codegen::place::testing
