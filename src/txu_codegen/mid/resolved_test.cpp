/*
 * Checks how an axis entry cuts one dimension into shards, how a layout resolves against a shape,
 * and which extents each tile then holds. Fixed cases trace uneven block dealing, padding groups,
 * all-padding partitions, shard padding and arithmetic edge errors. Further cases cover linear and
 * replicated layouts, hashing and same_partitioning. A seeded random test closes: for thousands of
 * small layouts that resolve, it walks every shard's logical box. It requires each logical element
 * to be held once per replica and no tile to exceed maximum_tile_elements.
 */
#include "txu_codegen/mid/resolved.hpp"

#include <gtest/gtest.h>

#include "txu_codegen/testing/debug_print.hpp"

#include <map>
#include <random>
#include <vector>

#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::resolved {
namespace {

using layout::AxisTiling;
using layout::ElementOrder;
using layout::Layout;
using layout::MemoryClass;
using layout::Padding;
using layout::ShardBounds;
using layout::TensorAxis;
using layout::TensorTiling;
using Extents = std::vector<ShardExtent>;

// Passes block twice and fixed values for the remaining fields; tests override single fields such
// as padding_groups, padding_multiple or shard_padding_multiple after the call.
AxisTiling entry(TensorAxis axis, std::uint16_t partitions, std::uint32_t block, Padding padding,
                 std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{axis, partitions, 1, block, block, 1, padding, stride};
}

// Wraps the entries in a row-major layout with the given tile and replica counts, so only the
// tiling varies between tests.
Layout tiled(std::uint16_t tile_count, std::uint16_t replicas, std::vector<AxisTiling> axes) {
  return Layout{TensorTiling{tile_count, replicas, std::move(axes)}, ElementOrder::row_major(),
                MemoryClass::Txu21Standard};
}

// 112 / 16 = 7 blocks; dealt over 3 partitions, the first gets the extra block, so starts fall at
// 0, 48 and 80 and only the last shard's logical end is clipped from 112 to 100.
TEST(ShardBoundsTest, BlocksDealtUnevenly) {
  // 100 elements padded to 112 = 7 blocks of 16 over 3 partitions: 3, 2, 2 blocks.
  const AxisTiling axis = entry(TensorAxis::from_start(0), 3, 16, Padding::Zero);
  EXPECT_EQ(*axis.shard_bounds(112, 100, 0), (ShardBounds{0, 48, 48}));
  EXPECT_EQ(*axis.shard_bounds(112, 100, 1), (ShardBounds{48, 80, 80}));
  EXPECT_EQ(*axis.shard_bounds(112, 100, 2), (ShardBounds{80, 100, 112}));
  // Partition index 3 lies past the 3 partitions and is reported as a padding-group error rather
  // than as an empty shard.
  EXPECT_EQ(axis.shard_bounds(112, 100, 3).error(),
            (LayoutError::InvalidPaddingGroups{.groups = 1, .partitions = 3, .extent = 100}));

  auto resolved = tiled(3, 1, {axis}).resolve({100});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->padded_dimensions, std::vector<std::uint32_t>{112});
  // Each extent is axis, start, logical end, physical end; the stored lengths 48, 32 and 32 give
  // the maximum and minimum checked below.
  EXPECT_EQ(resolved->axes[0].extents, (Extents{{0, 0, 48, 48}, {0, 48, 80, 80}, {0, 80, 100, 112}}));
  EXPECT_EQ(resolved->axes[0].maximum_extent(), 48U);
  EXPECT_EQ(resolved->axes[0].minimum_extent(), 32U);
  // With one dimension, the fullest tile holds exactly the largest extent.
  EXPECT_EQ(resolved->maximum_tile_elements(), 48U);
}

// Two groups split 96 into halves of 48, each padded up to a 64 block, so the padded dimension is
// 2 × 64 = 128 while starts stay in logical coordinates.
TEST(ShardBoundsTest, PaddingGroups) {
  AxisTiling axis = entry(TensorAxis::from_start(0), 2, 64, Padding::Zero);
  axis.padding_groups = 2;
  auto resolved = tiled(2, 1, {axis}).resolve({96});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->padded_dimensions, std::vector<std::uint32_t>{128});
  // The second group's physical end passes beyond the logical tensor: it is only a length marker.
  EXPECT_EQ(resolved->axes[0].extents, (Extents{{0, 0, 48, 64}, {0, 48, 96, 112}}));
}

TEST(ShardBoundsTest, PartitionWhollyInPadding) {
  // 20 elements padded to 64 over 4 partitions of one 16-block: partitions 2 and 3 hold only padding.
  AxisTiling axis = entry(TensorAxis::from_start(0), 4, 16, Padding::Zero);
  // Pads 20 up to 64, which gives each of the 4 partitions exactly one 16-element block.
  axis.padding_multiple = 64;
  auto resolved = tiled(4, 1, {axis}).resolve({20});
  ASSERT_TRUE(resolved);
  // Partitions 2 and 3 get a start equal to their logical end (32 and 48), an empty range beyond
  // the 20 elements, yet still a stored length of 16.
  EXPECT_EQ(resolved->axes[0].extents, (Extents{{0, 0, 16, 16}, {0, 16, 20, 32}, {0, 32, 32, 48}, {0, 48, 48, 64}}));
}

TEST(ShardBoundsTest, ShardPaddingAndDirectCallerErrors) {
  AxisTiling axis = entry(TensorAxis::from_start(0), 3, 16, Padding::Zero);
  axis.shard_padding_multiple = 48;
  // Partition 1 holds 80 − 48 = 32 elements, rounded up to the shard multiple 48, so its physical
  // end is 48 + 48 = 96.
  EXPECT_EQ(*axis.shard_bounds(112, 100, 1), (ShardBounds{48, 80, 96}));
  axis.padding = Padding::Reject;
  // Under Reject the same 32-element shard is an error, while partition 0's 48 elements are
  // already a multiple of 48 and pass.
  EXPECT_EQ(axis.shard_bounds(112, 100, 1).error(), (LayoutError::IndivisibleShard{.extent = 32, .block_size = 48}));
  EXPECT_EQ(*axis.shard_bounds(112, 100, 0), (ShardBounds{0, 48, 48}));

  // Zero block size or shard padding multiple is an error, not a division by zero.
  AxisTiling zero_block = entry(TensorAxis::from_start(0), 2, 0, Padding::Zero);
  EXPECT_EQ(zero_block.shard_bounds(64, 64, 0).error(), LayoutError::EmptyAxisTiling{});
  AxisTiling zero_shard_multiple = entry(TensorAxis::from_start(0), 2, 16, Padding::Zero);
  zero_shard_multiple.shard_padding_multiple = 0;
  EXPECT_EQ(zero_shard_multiple.shard_bounds(64, 64, 0).error(), LayoutError::EmptyAxisTiling{});
  AxisTiling zero_groups = entry(TensorAxis::from_start(0), 2, 16, Padding::Zero);
  zero_groups.padding_groups = 0;
  EXPECT_EQ(zero_groups.shard_bounds(64, 64, 0).error(),
            (LayoutError::InvalidPaddingGroups{.groups = 0, .partitions = 2, .extent = 64}));
  // Three groups cannot divide four partitions evenly.
  AxisTiling three_groups = entry(TensorAxis::from_start(0), 4, 16, Padding::Zero);
  three_groups.padding_groups = 3;
  EXPECT_EQ(three_groups.shard_bounds(96, 96, 0).error(),
            (LayoutError::InvalidPaddingGroups{.groups = 3, .partitions = 4, .extent = 96}));
  // Validation's own checks, repeated for direct callers, report axis 0.
  EXPECT_EQ(entry(TensorAxis::from_end(1), 2, 16, Padding::Zero).shard_bounds(40, 40, 0).error(),
            (LayoutError::IndivisibleAxis{.dimension = 0, .extent = 40, .block_size = 16}));
  // A single 0x80000000 block over a 1-element dimension still fits in 32 bits.
  EXPECT_EQ(entry(TensorAxis::from_end(1), 1, 0x80000000U, Padding::Zero).shard_bounds(0x80000000U, 1, 0),
            (ShardBounds{0, 1, 0x80000000U}));
  // Rounding 0x90000000 up to a multiple of 0x80000000 gives 0x100000000, which no longer fits a
  // 32-bit extent.
  AxisTiling big_shards = entry(TensorAxis::from_end(1), 1, 0x90000000U, Padding::Zero);
  big_shards.shard_padding_multiple = 0x80000000U;
  EXPECT_EQ(big_shards.shard_bounds(0x90000000U, 1, 0).error(), LayoutError::ExtentOverflow{0});
}

// 40 elements in blocks of 8 make 5 blocks, dealt 2, 2, 1 over 3 tiles as flat ranges [0,16),
// [16,32) and [32,40). Cut at rows of 10, tile 0 gets row 0 and columns 0–6 of row 1. Tile 1 gets
// the rest of row 1, row 2 and two columns of row 3, and tile 2 the rest of row 3.
TEST(ShardExtentsTest, LinearLayout) {
  const Layout layout = tiled(3, 1, {entry(TensorAxis::linear(), 1, 8, Padding::Reject)});
  auto resolved = layout.resolve({4, 10});
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(resolved->axes.empty());
  EXPECT_EQ(resolved->linear_block, 8U);
  // Two blocks of 8 on each of tiles 0 and 1.
  EXPECT_EQ(resolved->maximum_tile_elements(), 16U);
  auto shards = resolved->shard_extents();
  ASSERT_TRUE(shards);
  const std::vector<TileShard> expected = {
      {0, {{0, 0, 1, 1}, {1, 0, 10, 10}}}, {0, {{0, 1, 2, 2}, {1, 0, 6, 6}}}, {1, {{0, 1, 2, 2}, {1, 6, 10, 10}}},
      {1, {{0, 2, 3, 3}, {1, 0, 10, 10}}}, {1, {{0, 3, 4, 4}, {1, 0, 2, 2}}}, {2, {{0, 3, 4, 4}, {1, 2, 10, 10}}},
  };
  EXPECT_EQ(*shards, expected);

  // Leading dimensions are the mixed-radix digits of the row number.
  auto three_d = tiled(2, 1, {entry(TensorAxis::linear(), 1, 6, Padding::Reject)}).shard_extents({2, 2, 3});
  ASSERT_TRUE(three_d);
  ASSERT_EQ(three_d->size(), 4U);
  EXPECT_EQ((*three_d)[2], (TileShard{1, {{0, 1, 2, 2}, {1, 0, 1, 1}, {2, 0, 3, 3}}}));

  // Hand-edited copies probe the edges: no tiles gives no shards and zero elements, while a zero
  // block or a rank-0 shape is an EmptyAxisTiling error.
  ResolvedLayout no_tiles = *resolved;
  no_tiles.tile_count = 0;
  EXPECT_TRUE(no_tiles.shard_extents()->empty());
  EXPECT_EQ(no_tiles.maximum_tile_elements(), 0U);
  ResolvedLayout zero_block = *resolved;
  zero_block.linear_block = 0;
  EXPECT_EQ(zero_block.shard_extents().error(), LayoutError::EmptyAxisTiling{});
  ResolvedLayout scalar = *resolved;
  scalar.logical_dimensions.clear();
  EXPECT_EQ(scalar.shard_extents().error(), LayoutError::EmptyAxisTiling{});
}

TEST(ShardExtentsTest, AttentionOutputAndReplicas) {
  // With tile stride 1 on dimension 0 and 2 on dimension 1, tile = part0 + 2 × part1. So tile 1
  // takes index 1 of dimension 0 and tile 2 the second half of dimension 1, and dimension 2 is
  // padded from 20 to 32.
  auto shards = Layout::attention_output(2, 2).shard_extents({2, 6, 20});
  ASSERT_TRUE(shards);
  ASSERT_EQ(shards->size(), 4U);
  EXPECT_EQ((*shards)[1], (TileShard{1, {{0, 1, 2, 2}, {1, 0, 3, 3}, {2, 0, 20, 32}}}));
  EXPECT_EQ((*shards)[2], (TileShard{2, {{0, 0, 1, 1}, {1, 3, 6, 6}, {2, 0, 20, 32}}}));
  auto resolved = Layout::attention_output(2, 2).resolve({2, 6, 20});
  EXPECT_EQ(resolved->axes[1].tile_stride, 2U);
  EXPECT_EQ(resolved->axes[0].tile_stride, 1U);
  // 1 × 3 × 32 = 96 stored elements per tile.
  EXPECT_EQ(resolved->maximum_tile_elements(), 96U);

  // The replica digit is the fastest: tiles 0, 1 hold partition 0; tiles 2, 3 partition 1.
  auto replicated = tiled(4, 2, {entry(TensorAxis::from_start(0), 2, 1, Padding::Reject)}).shard_extents({6, 3});
  ASSERT_TRUE(replicated);
  const Extents first = {{0, 0, 3, 3}, {1, 0, 3, 3}};
  const Extents second = {{0, 3, 6, 6}, {1, 0, 3, 3}};
  EXPECT_EQ((*replicated)[0].extents, first);
  EXPECT_EQ((*replicated)[1].extents, first);
  EXPECT_EQ((*replicated)[2].extents, second);
  EXPECT_EQ((*replicated)[3].extents, second);
}

// Two resolutions of one shape must compare and hash equal; a shape differing only in its last
// dimension, 20 versus 24, compares unequal and orders after it.
TEST(ResolvedAxisTest, HashAgreesWithEquality) {
  auto a = Layout::attention_output(2, 2).resolve({2, 6, 20});
  auto b = Layout::attention_output(2, 2).resolve({2, 6, 20});
  auto c = Layout::attention_output(2, 2).resolve({2, 6, 24});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::hash<ResolvedLayout>{}(*a), std::hash<ResolvedLayout>{}(*b));
  EXPECT_NE(*a, *c);
  EXPECT_LT(*a, *c);
  auto shards = Layout::attention_output(2, 2).shard_extents({2, 6, 20});
  // A copied TileShard must hash like the original.
  EXPECT_EQ(std::hash<TileShard>{}((*shards)[1]), std::hash<TileShard>{}(TileShard{(*shards)[1]}));
}

TEST(ResolvedAxisTest, SamePartitioning) {
  // With a single extent the tile stride is not compared, so strides 1 and 4 still match; with two
  // extents it must agree, and a split axis does not match a whole one.
  const ResolvedAxis whole_a{{{0, 0, 8, 8}}, 1};
  const ResolvedAxis whole_b{{{0, 0, 8, 8}}, 4};
  EXPECT_TRUE(whole_a.same_partitioning(whole_b));
  const ResolvedAxis split_a{{{0, 0, 4, 4}, {0, 4, 8, 8}}, 1};
  ResolvedAxis split_b = split_a;
  EXPECT_TRUE(split_a.same_partitioning(split_b));
  split_b.tile_stride = 2;
  EXPECT_FALSE(split_a.same_partitioning(split_b));
  EXPECT_FALSE(split_a.same_partitioning(whole_a));
  // An axis without extents reports 0 for both.
  EXPECT_EQ(ResolvedAxis{}.maximum_extent(), 0U);
  EXPECT_EQ(ResolvedAxis{}.minimum_extent(), 0U);
}

// A random small layout: rank 1 to 3, up to one entry per dimension (in random order), or a
// linear tiling; random partitions, groups, blocks, padding, replicas and explicit strides.
struct RandomLayout {
  Layout layout;
  graph::TensorShape shape;
};

RandomLayout random_layout(std::mt19937_64& random) {
  // An integer in [low, high], both ends included, drawn from the shared generator so that a seed
  // replays the same layouts.
  auto pick = [&](std::uint32_t low, std::uint32_t high) {
    return static_cast<std::uint32_t>(low + random() % (high - low + 1));
  };
  RandomLayout result;
  const std::uint32_t rank = pick(1, 3);
  for (std::uint32_t d = 0; d < rank; ++d)
    result.shape.dimensions.push_back(pick(0, 4) == 0 ? pick(0, 3) : pick(1, 40));
  TensorTiling& tiling = result.layout.tiling;
  // One layout in eight is linear, with a single replica and 1 to 5 tiles.
  if (pick(0, 7) == 0) {
    tiling.axes.push_back(entry(TensorAxis::linear(), 1, pick(1, 6), Padding::Reject));
    tiling.replicas = 1;
    tiling.tile_count = static_cast<std::uint16_t>(pick(1, 5));
    return result;
  }
  tiling.replicas = static_cast<std::uint16_t>(pick(1, 3));
  // The tile count starts at the replica count and is multiplied by each entry's partitions, so it
  // equals replicas × all partitions; at most 3 × 6 × 6 × 6 = 648, which fits 16 bits.
  std::uint32_t tiles = tiling.replicas;
  std::vector<std::uint32_t> dims(rank);
  for (std::uint32_t d = 0; d < rank; ++d) dims[d] = d;
  // Taking the first entries of the shuffled dimensions gives each entry a distinct dimension, in
  // random order.
  std::shuffle(dims.begin(), dims.end(), random);
  const std::uint32_t entries = pick(0, rank);
  for (std::uint32_t i = 0; i < entries; ++i) {
    AxisTiling axis;
    // Dimension d is named either from the start or as rank − d from the end.
    axis.axis = pick(0, 1) == 0 ? TensorAxis::from_start(static_cast<std::uint16_t>(dims[i]))
                                : TensorAxis::from_end(static_cast<std::uint16_t>(rank - dims[i]));
    axis.padding_groups = static_cast<std::uint16_t>(pick(1, 2));
    // Partitions are a multiple of padding_groups, so the groups divide them evenly.
    axis.partitions = static_cast<std::uint16_t>(axis.padding_groups * pick(1, 3));
    axis.block_size = pick(1, 4);
    // One or two blocks; one entry in three also gets a shard padding multiple from 1 to 8, and
    // one in five rejects padding.
    axis.padding_multiple = axis.block_size * pick(1, 2);
    axis.shard_padding_multiple = pick(0, 2) == 0 ? pick(1, 8) : 1;
    axis.padding = pick(0, 4) == 0 ? Padding::Reject : Padding::Zero;
    tiles *= axis.partitions;
    tiling.axes.push_back(axis);
  }
  tiling.tile_count = static_cast<std::uint16_t>(tiles);
  // Sometimes replace the default numbering by a random permutation of the digits.
  if (pick(0, 2) == 0 && !tiling.axes.empty()) {
    std::vector<std::size_t> order(tiling.axes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    // Strides follow the shuffled order, each the product of the partitions placed before it,
    // starting either above the replica digit or at 1.
    std::uint32_t stride = pick(0, 1) == 0 ? tiling.replicas : 1;
    for (std::size_t i : order) {
      tiling.axes[i].tile_stride = static_cast<std::uint16_t>(stride);
      stride *= tiling.axes[i].partitions;
    }
  }
  return result;
}

TEST(ShardExtentsTest, ShardsCoverTheTensorOncePerReplica) {
  // A fixed seed keeps any failure reproducible.
  std::mt19937_64 random(7321);
  int resolved_layouts = 0;
  for (int iteration = 0; iteration < 4000; ++iteration) {
    const RandomLayout sample = random_layout(random);
    auto resolved = sample.layout.resolve(sample.shape);
    // Layouts that fail to resolve are skipped; the check at the end requires more than 1500 of
    // the 4000 to resolve.
    if (!resolved) continue;
    ++resolved_layouts;
    auto shards = resolved->shard_extents();
    ASSERT_TRUE(shards) << zelvor::debug_string(sample.layout);
    const std::vector<std::uint32_t>& logical = sample.shape.dimensions;
    const std::size_t rank = logical.size();
    const std::uint64_t elements = sample.shape.elements();

    // Count how often every logical element is held, and the stored elements of every tile.
    std::vector<std::uint32_t> held(elements, 0);
    std::map<std::uint16_t, std::uint64_t> stored_per_tile;
    std::uint64_t stored_total = 0;
    for (const TileShard& shard : *shards) {
      ASSERT_EQ(shard.extents.size(), rank);
      std::uint64_t stored = 1;
      for (std::size_t d = 0; d < rank; ++d) {
        const ShardExtent& e = shard.extents[d];
        ASSERT_EQ(e.axis, d);
        ASSERT_LE(e.start, e.logical_end);
        ASSERT_LE(e.logical_end, e.physical_end);
        // A shard wholly in padding may start beyond the logical extent; it holds nothing.
        if (e.start < e.logical_end) {
          ASSERT_LE(e.logical_end, logical[d]);
        }
        // Stored size is the product of physical lengths, padding included.
        stored *= e.physical_end - e.start;
      }
      stored_per_tile[shard.tile] += stored;
      stored_total += stored;
      // An odometer over the shard's logical box: the last dimension turns fastest, and the walk
      // ends when dimension 0 wraps; a box empty in any dimension is skipped entirely.
      std::vector<std::uint32_t> position(rank);
      for (std::size_t d = 0; d < rank; ++d) position[d] = shard.extents[d].start;
      bool empty = false;
      for (std::size_t d = 0; d < rank; ++d) empty |= shard.extents[d].start == shard.extents[d].logical_end;
      while (!empty) {
        std::uint64_t flat = 0;
        // Row-major flat index: for example, position (1, 2) in shape (4, 10) gives 12.
        for (std::size_t d = 0; d < rank; ++d) flat = flat * logical[d] + position[d];
        ++held[flat];
        std::size_t d = rank;
        while (d > 0) {
          --d;
          if (++position[d] < shard.extents[d].logical_end) break;
          position[d] = shard.extents[d].start;
          if (d == 0) empty = true;
        }
      }
    }
    // Linear layouts are counted once; the random linear layouts also set replicas to 1.
    const std::uint32_t replicas = resolved->linear_block ? 1 : sample.layout.tiling.replicas;
    for (std::uint64_t i = 0; i < elements; ++i) {
      ASSERT_EQ(held[i], replicas) << "element " << i << " of " << zelvor::debug_string(sample.layout) << " over "
                                   << zelvor::debug_string(sample.shape);
    }
    // Without shard padding the stored positions add up to the padded tensor once per replica.
    bool shard_padding = false;
    // Shard padding adds stored positions beyond the padded tensor, so the exact total holds only
    // when every shard multiple is 1.
    for (const AxisTiling& axis : sample.layout.tiling.axes) shard_padding |= axis.shard_padding_multiple != 1;
    if (!shard_padding) {
      std::uint64_t padded = 1;
      for (std::uint32_t dimension : resolved->padded_dimensions) padded *= dimension;
      EXPECT_EQ(stored_total, padded * replicas) << zelvor::debug_string(sample.layout);
    }
    // A tile may own several shards, as linear tiles do, so the bound applies to their sum.
    for (const auto& [tile, stored] : stored_per_tile) {
      EXPECT_LE(stored, resolved->maximum_tile_elements()) << zelvor::debug_string(sample.layout);
    }
  }
  EXPECT_GT(resolved_layouts, 1500);
}

}  // namespace
}  // namespace txu_codegen::mid::resolved
