// The pairing walk, copy folding and coverage gaps.
#include <vector>

#include <gtest/gtest.h>

#include "txu_codegen/low/copy/copy_spans.hpp"
#include "txu_codegen/low/copy/uncovered_copy_bytes.hpp"
#include "txu_codegen/low/testing/tile_graph_builders.hpp"

namespace txu_codegen::low::copy {
namespace {

using storage::ByteSpan;
using storage::StorageError;
using Copy = CopyOperation<std::uint32_t>;

// Uses source id 1 and destination id 2, which every expected Copy in these tests repeats.
std::expected<std::vector<Copy>, StorageError> fold(std::vector<ByteSpan> source, std::vector<ByteSpan> destination) {
  return Copy::from_spans(1, 2, source, destination);
}

Copy contiguous(std::uint32_t source, std::uint32_t destination, std::uint32_t bytes) {
  return Copy{1, source, 2, destination, bytes, CopyPattern::Contiguous{}};
}

// Destination {50,4} ends first and takes bytes 0..4. The remaining 6 source bytes go to 60. The
// empty span {100,0} is skipped. {20,6} fills 66..72, so both lists end together.
TEST(PairingWalk, PiecesEndWhereEitherSpanEnds) {
  std::vector<std::array<std::uint32_t, 3>> pieces;
  const std::vector<ByteSpan> source{{0, 10}, {100, 0}, {20, 6}};
  const std::vector<ByteSpan> destination{{50, 4}, {60, 12}};
  auto walked = for_each_copy_span(source, destination, [&](std::uint32_t s, std::uint32_t d, std::uint32_t n) {
    pieces.push_back({s, d, n});
  });
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(pieces, (std::vector<std::array<std::uint32_t, 3>>{{0, 50, 4}, {4, 60, 6}, {20, 66, 6}}));
}

TEST(PairingWalk, Errors) {
  const std::vector<ByteSpan> none;
  const std::vector<ByteSpan> zero{{0, 0}, {8, 0}};
  const std::vector<ByteSpan> some{{0, 16}};
  // Both lists have no bytes once empty spans are skipped, so the result succeeds with no copies.
  EXPECT_TRUE(fold(none, zero).has_value());
  EXPECT_TRUE(fold(none, zero)->empty());
  // Only one side has bytes left after skipping empty spans, so this is InvalidView.
  EXPECT_EQ(fold(none, some).error(), StorageError::InvalidView{});
  EXPECT_EQ(fold(some, zero).error(), StorageError::InvalidView{});
  // 16 source bytes against 8 destination bytes: once the destination runs out, the source still
  // has 8 bytes left, so this is InvalidView.
  EXPECT_EQ(fold(some, {{0, 8}}).error(), StorageError::InvalidView{});
  EXPECT_EQ(fold({{0, 8}}, some).error(), StorageError::InvalidView{});
  // The source cursor 0xFFFFFFF0 plus the 16-byte piece passes 2^32 - 1.
  EXPECT_EQ(fold({{0xFFFFFFF0u, 16}}, some).error(), StorageError::Overflow{});
  // The overflowing piece has been visited when the walk fails.
  std::size_t visited = 0;
  const std::vector<ByteSpan> top{{0xFFFFFFF0u, 16}};
  // The visitor runs before the cursor overflow check, so it has counted the failing piece.
  auto walked = for_each_copy_span(top, some, [&](auto...) { ++visited; });
  EXPECT_EQ(walked.error(), StorageError::Overflow{});
  EXPECT_EQ(visited, 1u);
}

TEST(CopyFolding, StridedContiguousAndUnfoldedRuns) {
  // Pieces 0→0, 32→16 and 64→32 have equal 16-byte size and steps 32 and 16.
  EXPECT_EQ(*fold({{0, 16}, {32, 16}, {64, 16}}, {{0, 48}}),
            std::vector<Copy>{(Copy{1, 0, 2, 0, 48, CopyPattern::Strided{3, 16, 32, 16}})});

  std::vector<ByteSpan> rows;
  for (std::uint32_t r = 0; r < 40; ++r) rows.push_back({r * 32, 16});
  // 40 rows of 16 bytes total 640, which is over the 512-byte limit, so each row stays a copy and
  // the last one maps 39*32 onto 39*16.
  auto forty = fold(rows, {{0, 640}});
  ASSERT_EQ(forty->size(), 40u);
  EXPECT_EQ((*forty)[39], contiguous(39 * 32, 39 * 16, 16));

  // 12 is not a multiple of 8, so none of the three pieces folds.
  EXPECT_EQ(fold({{0, 12}, {24, 12}, {48, 12}}, {{0, 36}})->size(), 3u);
  EXPECT_EQ(*fold({{0, 8}, {24, 8}, {48, 8}}, {{0, 24}}),
            std::vector<Copy>{(Copy{1, 0, 2, 0, 24, CopyPattern::Strided{3, 8, 24, 8}})});
  EXPECT_EQ(*fold({{0, 8}, {8, 8}}, {{0, 8}, {8, 8}}), std::vector<Copy>{contiguous(0, 0, 16)});
  // The second piece's destination offset 0 is below the first's 8, so the two copies stay
  // separate.
  EXPECT_EQ(*fold({{0, 8}, {8, 8}}, {{8, 8}, {0, 8}}), (std::vector<Copy>{contiguous(0, 8, 8), contiguous(8, 0, 8)}));
  // A run stops where the step changes; what follows starts a run of its own.
  EXPECT_EQ(*fold({{0, 8}, {8, 8}, {16, 8}, {40, 8}, {64, 8}}, {{0, 40}}),
            (std::vector<Copy>{contiguous(0, 0, 24), Copy{1, 40, 2, 24, 16, CopyPattern::Strided{2, 8, 24, 8}}}));
}

TEST(UncoveredCopyBytes, GapsAreWidenedToWordsAndMerged) {
  // f16 over 50 stored elements gives 100 bytes of shard storage.
  const mid::layout::TensorFormat format{mid::layout::Precision::f16(), txu_codegen::testing::whole()};
  const std::vector<mid::layout::ShardExtent> shard{testing::extent(0, 0, 50)};
  const ShardStorage storage{&format, shard};
  const auto gaps = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>> covered) {
    std::vector<std::vector<mid::layout::ShardExtent>> extents;
    for (auto [start, end] : covered) extents.push_back({testing::extent(0, start, end)});
    std::vector<CopyMapping> mappings;
    for (const auto& e : extents) mappings.push_back(CopyMapping{storage, e, e});
    return uncovered_copy_bytes(storage, mappings, true);
  };
  // Elements 25..30 are bytes 50..60, widened to the word boundaries 48..64.
  EXPECT_EQ(*gaps({{0, 25}, {30, 50}}), (std::vector<ByteSpan>{{48, 16}}));
  // Bytes 50..100 widen to 48..104 and are cut back to the shard's 100 bytes.
  EXPECT_EQ(*gaps({{0, 25}}), (std::vector<ByteSpan>{{48, 52}}));
  // Gaps 10..14 and 20..24 widen to 8..16 and 16..24; because they touch, they merge into one
  // span.
  EXPECT_EQ(*gaps({{0, 5}, {7, 10}, {12, 50}}), (std::vector<ByteSpan>{{8, 16}}));
  // With no mappings, the whole 100-byte shard is uncovered.
  EXPECT_EQ(*gaps({}), (std::vector<ByteSpan>{{0, 100}}));
  // Full coverage of a padding-free shard returns through the position check with no gaps.
  EXPECT_TRUE(gaps({{0, 50}})->empty());

  // Without `physical`, padding of the mapped extents counts as uncovered.
  const std::vector<mid::layout::ShardExtent> padded{testing::extent(0, 0, 44, 50)};
  const ShardStorage padded_storage{&format, padded};
  const CopyMapping own{padded_storage, padded, padded};
  // Logical elements stop at byte 88, so bytes 88..100 count as a gap; 88 is already word-aligned.
  EXPECT_EQ(*uncovered_copy_bytes(padded_storage, std::span(&own, 1), false), (std::vector<ByteSpan>{{88, 12}}));
  // Physical coverage includes the padding, so nothing is left uncovered.
  EXPECT_TRUE(uncovered_copy_bytes(padded_storage, std::span(&own, 1), true)->empty());
}

}  // namespace
}  // namespace txu_codegen::low::copy
