/*
 * Checks byte_spans, physical_byte_spans and validate_view three ways: against hand-worked
 * offsets, against a table of failing views whose error and log output are compared, and against a
 * brute-force oracle. The oracle turns every element of a view into a byte offset with the index
 * functions, joins touching offsets with merge, and must equal byte_spans in walk order. Sorted,
 * it must equal physical_byte_spans. Fixed-seed random trials draw precision, order, rank, stored
 * sizes and views. Counters at the end of each trial loop show how many trials succeeded, failed
 * or gave one span.
 */
#include "txu_codegen/storage/byte_spans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "txu_codegen/storage/matrix_order.hpp"
#include "txu_codegen/testing/debug_print.hpp"
#include "zelvor/log.hpp"

namespace txu_codegen::storage {
namespace {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;
using mid::layout::ElementOrder;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Precision;
using mid::layout::ShardExtent;
using mid::layout::TensorFormat;
using mid::layout::TensorTiling;
using Extents = std::vector<ShardExtent>;
using Spans = std::vector<ByteSpan>;

// Only precision and element order vary between formats here; tiling is default and the memory
// class is fixed.
TensorFormat format_of(Precision precision, ElementOrder order) {
  return TensorFormat{precision, Layout{TensorTiling{}, order, MemoryClass::Txu21Standard}};
}

// A shard of the given stored sizes starting at coordinate 0 on every axis.
Extents shard_of(std::vector<std::uint32_t> sizes) {
  Extents extents;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    // Extents are written {axis, start, logical end, physical end}; here the logical and physical
    // ends both equal the stored size.
    extents.push_back(ShardExtent{static_cast<std::uint16_t>(k), 0, sizes[k], sizes[k]});
  }
  return extents;
}

TEST(ByteSpans, RowMajorExamples) {
  const TensorFormat format = format_of(Precision::f16(), ElementOrder::row_major());
  const Extents shard = shard_of({4, 8});
  // Rows 1..3 and columns 2..6 of a 4x8 f16 shard: row 1 starts at (1*8+2)*2 = 20 bytes and holds
  // 4 elements = 8 bytes; row 2 starts at (2*8+2)*2 = 36.
  const Extents box = {{0, 1, 3, 3}, {1, 2, 6, 6}};
  EXPECT_EQ(*byte_spans(format, shard, box, false), (Spans{{20, 8}, {36, 8}}));
  EXPECT_EQ(*physical_byte_spans(format, shard, box), (Spans{{20, 8}, {36, 8}}));
  // Full-width rows 1 and 2 touch in storage, so they merge: offset 1*8*2 = 16, length 2*8*2 = 32.
  const Extents rows = {{0, 1, 3, 3}, {1, 0, 8, 8}};
  EXPECT_EQ(*byte_spans(format, shard, rows, false), (Spans{{16, 32}}));
  EXPECT_EQ(*physical_byte_spans(format, shard, rows), (Spans{{16, 32}}));
  // Positions are relative to the shard's start; the view includes its padding.
  const Extents offset_shard = {{0, 10, 12, 14}, {1, 100, 105, 108}};
  // Rows 12..14 sit at relative rows 2..3 of the 4 stored rows. The logical extent is empty (start
  // equals logical end), but both padding rows count: offset 2*8*2 = 32, length 2*8*2 = 32.
  const Extents padded_view = {{0, 12, 12, 14}, {1, 100, 105, 108}};
  EXPECT_EQ(*physical_byte_spans(format, offset_shard, padded_view), (Spans{{32, 32}}));
  // Rank 0: one element.
  EXPECT_EQ(*byte_spans(format, Extents{}, Extents{}, true), (Spans{{0, 2}}));
  // A small view of a shard too large for 32-bit offsets is still answered, offset by offset.
  const TensorFormat f32 = format_of(Precision::f32(), ElementOrder::row_major());
  // 65536 x 65536 f32 elements need 2^34 bytes, more than a 32-bit offset can hold.
  const Extents huge = shard_of({0x10000, 0x10000});
  // Row 1, columns 4..8: (1*65536+4)*4 = 0x40010, four f32 elements = 16 bytes.
  EXPECT_EQ(*physical_byte_spans(f32, huge, Extents{{0, 1, 2, 2}, {1, 4, 8, 8}}), (Spans{{0x40010, 16}}));
  // Row 0x4000 starts at 0x4000*0x10000*4 = 2^32 bytes, one past the 32-bit range, so this small
  // view is rejected.
  EXPECT_EQ(physical_byte_spans(f32, huge, Extents{{0, 0x4000, 0x4001, 0x4001}, {1, 0, 1, 1}}).error(),
            StorageError::Overflow{});
  // An empty view has no spans.
  EXPECT_EQ(*byte_spans(format, shard, Extents{{0, 2, 2, 2}, {1, 0, 8, 8}}, false), Spans{});
}

TEST(ByteSpans, MatrixOrderExamples) {
  const TensorFormat left = format_of(Precision::f16(), ElementOrder::amp(AmpOrder::Left));
  // Row 0 of this f16 amp-left shard lands in two 32-byte runs, 16 elements each, with a 32-byte
  // gap between them.
  EXPECT_EQ(*byte_spans(left, shard_of({2, 32}), Extents{{0, 0, 1, 1}, {1, 0, 32, 32}}, false),
            (Spans{{0, 32}, {64, 32}}));

  // f16 block-major matrix order with a 64-row block and column block 16; the first 16 columns of
  // all 64 rows fill the first 64*16*2 = 2048 bytes.
  const TensorFormat matrix = format_of(Precision::f16(), ElementOrder::block_major(BlockMajorOrder::matrix(64, 16)));
  const Extents shard = shard_of({64, 32});
  const Extents first_column_block = {{0, 0, 64, 64}, {1, 0, 16, 16}};
  EXPECT_EQ(*physical_byte_spans(matrix, shard, first_column_block), (Spans{{0, 2048}}));
  // In view order the same view walks rows: one element per span, except where the last column of
  // one 16-row panel meets the first of the next (rows 15/16, 31/32, 47/48).
  auto in_order = byte_spans(matrix, shard, first_column_block, false);
  ASSERT_TRUE(in_order);
  // 64*16 = 1024 elements, less the three places where consecutive elements touch.
  EXPECT_EQ(in_order->size(), 64U * 16 - 3);
  EXPECT_EQ(in_order->front(), (ByteSpan{0, 2}));
  // Column 1 of row 0 sits 32 bytes, sixteen f16 elements, after column 0.
  EXPECT_EQ((*in_order)[1], (ByteSpan{32, 2}));
  // Column-wise, each column's 16-row groups are contiguous: four 16-row runs make a column panel pair.
  auto column_wise = byte_spans(matrix, shard, first_column_block, true);
  ASSERT_TRUE(column_wise);
  // Walking down column 0 first covers 16 rows in one 32-byte run.
  EXPECT_EQ(column_wise->front(), (ByteSpan{0, 32}));

  // A view equal to its shard is one span whatever the order.
  for (ElementOrder order :
       {ElementOrder::row_major(), ElementOrder::amp(AmpOrder::Output), ElementOrder::amp(AmpOrder::TransposedRight),
        ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16))}) {
    // Whatever the order, the whole 3x32x64 f32 shard is expected as one span of 24576 bytes.
    EXPECT_EQ(*physical_byte_spans(format_of(Precision::f32(), order), shard_of({3, 32, 64}), shard_of({3, 32, 64})),
              (Spans{{0, 3 * 32 * 64 * 4}}))
        << zelvor::debug_string(order);
  }
}

// `logged` marks views that do not fit their shard: those log one ERROR event and fail
// validate_view. The other cases fail only on the order's own rules, log nothing, and pass
// validate_view.
struct ErrorCase {
  const char* name;
  TensorFormat format;
  Extents shard;
  Extents view;
  StorageError expected;
  bool logged;
};

TEST(ByteSpans, Errors) {
  const TensorFormat row_major = format_of(Precision::f16(), ElementOrder::row_major());
  const TensorFormat right = format_of(Precision::f16(), ElementOrder::amp(AmpOrder::TransposedRight));
  const TensorFormat transposed_left = format_of(Precision::f16(), ElementOrder::amp(AmpOrder::TransposedLeft));
  const TensorFormat output = format_of(Precision::f16(), ElementOrder::amp(AmpOrder::Output));
  const BlockMajorOrder blocks = BlockMajorOrder::matrix(32, 16);
  const TensorFormat block_major = format_of(Precision::f16(), ElementOrder::block_major(blocks));
  // Rows start at 4 and run to 8 (four stored rows); columns are 0..16.
  const Extents shard = {{0, 4, 8, 8}, {1, 0, 16, 16}};
  const std::vector<ErrorCase> cases = {
      {"starts before the shard", row_major, shard, {{0, 3, 8, 8}, {1, 0, 16, 16}}, StorageError::InvalidView{}, true},
      {"ends after the shard", row_major, shard, {{0, 4, 8, 9}, {1, 0, 16, 16}}, StorageError::InvalidView{}, true},
      {"logical end past physical end",
       row_major,
       shard,
       {{0, 4, 8, 7}, {1, 0, 16, 16}},
       StorageError::InvalidView{},
       true},
      {"start past logical end", row_major, shard, {{0, 6, 5, 8}, {1, 0, 16, 16}}, StorageError::InvalidView{}, true},
      {"other axis", row_major, shard, {{1, 4, 8, 8}, {1, 0, 16, 16}}, StorageError::InvalidView{}, true},
      {"missing extent", row_major, shard, {{0, 4, 8, 8}}, StorageError::InvalidView{}, true},
      {"transposed right with 8 rows", right, shard_of({8, 16}), shard_of({8, 16}), StorageError::InvalidView{}, false},
      {"transposed left with 8 rows", transposed_left, shard_of({8, 16}), shard_of({8, 16}),
       StorageError::AmpBlock{AmpOrder::Left}, false},
      {"output with 8 columns",
       output,
       shard_of({16, 8}),
       {{0, 1, 2, 2}, {1, 0, 8, 8}},
       StorageError::AmpBlock{AmpOrder::Output},
       false},
      {"rank one", block_major, shard_of({64}), shard_of({64}), StorageError::MatrixRank{}, false},
      {"rank one amp", output, shard_of({64}), {{0, 16, 32, 32}}, StorageError::MatrixRank{}, false},
      {"block rows",
       block_major,
       shard_of({48, 16}),
       {{0, 0, 16, 16}, {1, 0, 16, 16}},
       StorageError::BlockMajorBlock{blocks},
       false},
      {"too large", format_of(Precision::f32(), ElementOrder::row_major()), shard_of({0x10000, 0x4000}),
       shard_of({0x10000, 0x4000}), StorageError::Overflow{}, false},
  };
  for (const ErrorCase& c : cases) {
    // Each case goes through all three entry points: view order, column-wise order, and physical
    // order.
    for (int function = 0; function < 3; ++function) {
      // A fresh capture per call, so the event count belongs to that one call.
      zelvor::log::Capture capture;
      std::expected<Spans, StorageError> result = function == 0   ? byte_spans(c.format, c.shard, c.view, false)
                                                  : function == 1 ? byte_spans(c.format, c.shard, c.view, true)
                                                                  : physical_byte_spans(c.format, c.shard, c.view);
      ASSERT_FALSE(result) << c.name << " " << function;
      EXPECT_EQ(result.error(), c.expected) << c.name << " " << function;
      const auto events = capture.events();
      // Fit failures log exactly one event, order failures none, and no call logs twice.
      ASSERT_EQ(events.size(), c.logged ? 1U : 0U) << c.name << " " << function;
      if (c.logged) {
        EXPECT_EQ(events[0].level, zelvor::log::Level::Error);
        EXPECT_EQ(events[0].target, "txu_codegen::storage");
        EXPECT_EQ(events[0].message, "tensor view falls outside its storage shard");
        EXPECT_EQ(events[0].field("layout"), zelvor::debug_string(c.format.layout));
        EXPECT_EQ(events[0].field("shard_extents"), zelvor::debug_string(c.shard));
        EXPECT_EQ(events[0].field("view_extents"), zelvor::debug_string(c.view));
      }
    }
    zelvor::log::Capture capture;
    // The order checks are not part of validate_view, so only the fit failures make it fail.
    EXPECT_EQ(validate_view(c.format, c.shard, c.view).has_value(), !c.logged) << c.name;
    EXPECT_EQ(capture.events().size(), c.logged ? 1U : 0U);
  }
}

// ---- Brute-force oracle: the byte offset of every element, from the index definitions. ----

std::expected<std::uint32_t, StorageError> oracle_offset(const TensorFormat& format,
                                                         const std::vector<std::uint32_t>& sizes,
                                                         const std::vector<std::uint32_t>& x) {
  // Builds an element index from the index definitions and scales it by the element size; the
  // caller compares the results with the function's spans.
  const std::size_t n = sizes.size();
  const ElementOrder& order = format.layout.order;
  std::uint64_t index = 0;
  if (order.is_row_major()) {
    // Horner's rule over stored sizes, e.g. sizes {4,8}, x {1,2}: index 10, f16 → 20 bytes, the
    // first span of the row-major example.
    for (std::size_t k = 0; k < n; ++k) index = index * sizes[k] + x[k];
  } else {
    // Every order other than row-major needs a matrix in the last two dimensions.
    if (n < 2) return std::unexpected(StorageError::MatrixRank{});
    std::uint64_t leading = 0, leading_rows = 1;
    // The leading dimensions fold into `leading`, the matrix number, and `leading_rows`, the
    // number of matrices.
    for (std::size_t k = 0; k + 2 < n; ++k) {
      leading = leading * sizes[k] + x[k];
      leading_rows *= sizes[k];
    }
    const std::uint32_t h = sizes[n - 2], w = sizes[n - 1];
    std::expected<std::uint32_t, StorageError> inner;
    if (auto block = order.as_block_major()) {
      inner = block_major_matrix_index(*block, format.precision, h, w, x[n - 2], x[n - 1]);
      if (!inner) return inner;
      // Each h x w matrix is indexed on its own and placed after the `leading` matrices stored
      // before it.
      index = leading * h * w + *inner;
    } else if (*order.as_amp() == AmpOrder::Left || *order.as_amp() == AmpOrder::Output) {
      // Left and Output stack the leading matrices into one tall matrix of leading_rows*h rows,
      // e.g. sizes {2,16,32}, x {1,3,5}: row 1*16+3 = 19 of a 32x32 matrix.
      inner = amp_matrix_index(*order.as_amp(), format.precision, static_cast<std::uint32_t>(leading_rows * h), w,
                               static_cast<std::uint32_t>(leading * h + x[n - 2]), x[n - 1]);
      if (!inner) return inner;
      index = *inner;
    } else {
      inner = amp_matrix_index(*order.as_amp(), format.precision, h, w, x[n - 2], x[n - 1]);
      if (!inner) return inner;
      index = leading * h * w + *inner;
    }
  }
  return static_cast<std::uint32_t>(index * format.precision.element_size());
}

// The orders for which the oracle swaps the last two dimensions when a column-wise walk is asked
// for: block-major Matrix kind, and amp TransposedLeft and TransposedOutput.
bool walks_column_wise(const ElementOrder& order) {
  if (auto block = order.as_block_major()) return block->kind == BlockMajorOrder::Kind::Matrix;
  if (auto amp = order.as_amp()) return *amp == AmpOrder::TransposedLeft || *amp == AmpOrder::TransposedOutput;
  return false;
}

// The element byte offsets of a view in walk order (column-wise when asked and possible).
std::expected<std::vector<std::uint32_t>, StorageError> oracle_offsets(const TensorFormat& format, const Extents& shard,
                                                                       const Extents& view, bool column_wise) {
  const std::size_t n = shard.size();
  std::vector<std::uint32_t> sizes(n), view_sizes(n);
  std::uint64_t total = 1;
  for (std::size_t k = 0; k < n; ++k) {
    // Both sizes come from physical ends, so padding is stored and walked and logical ends play no
    // part.
    sizes[k] = shard[k].physical_end - shard[k].start;
    view_sizes[k] = view[k].physical_end - view[k].start;
    // A zero-sized view dimension makes total 0, so the oracle returns no offsets and no error.
    total *= view_sizes[k];
  }
  std::vector<std::size_t> dims(n);
  for (std::size_t k = 0; k < n; ++k) dims[k] = k;
  // After the swap, dims[n-1] names the dimension that varies fastest, the rows of the last
  // matrix.
  if (column_wise && n >= 2 && walks_column_wise(format.layout.order)) std::swap(dims[n - 1], dims[n - 2]);
  std::vector<std::uint32_t> offsets;
  for (std::uint64_t i = 0; i < total; ++i) {
    std::vector<std::uint32_t> x(n);
    std::uint64_t rest = i;
    // Splits i into mixed-radix digits, fastest dimension first. With view sizes {2,3}, i = 4
    // gives x = {1,1} in row order; swapped, it gives x0 = 4%2 = 0, then x1 = 2.
    for (std::size_t j = n; j-- > 0;) {
      const std::size_t d = dims[j];
      // Coordinates are made relative to the shard start, as the index definitions expect.
      x[d] = view[d].start - shard[d].start + static_cast<std::uint32_t>(rest % view_sizes[d]);
      rest /= view_sizes[d];
    }
    auto offset = oracle_offset(format, sizes, x);
    if (!offset) return std::unexpected(offset.error());
    offsets.push_back(*offset);
  }
  return offsets;
}

// Extends the last span only when the next offset starts exactly at its end, so the result depends
// on the order given: offsets {0,2,4,32} of size 2 become {0,6},{32,2}.
Spans merge(const std::vector<std::uint32_t>& offsets, std::uint32_t element_size) {
  Spans spans;
  for (std::uint32_t offset : offsets) {
    if (!spans.empty() && spans.back().offset + spans.back().length == offset) {
      spans.back().length += element_size;
    } else {
      spans.push_back(ByteSpan{offset, element_size});
    }
  }
  return spans;
}

ElementOrder random_order(std::mt19937_64& random, const Precision& precision) {
  const std::uint16_t group = static_cast<std::uint16_t>(precision.group_elements());
  // Row-major and block-major each come one time in four; the two remaining residues both fall to
  // an amp order.
  switch (random() % 4) {
    case 0:
      return ElementOrder::row_major();
    case 1: {
      // Row blocks are one or two precision groups; column blocks are 1, 3 or 16.
      const std::uint16_t row_block = static_cast<std::uint16_t>(group * (1 + random() % 2));
      const std::uint16_t column_blocks[] = {1, 3, 16};
      const std::uint16_t column_block = column_blocks[random() % 3];
      return ElementOrder::block_major(random() % 2 == 0 ? BlockMajorOrder::matrix(row_block, column_block)
                                                         : BlockMajorOrder::transposed_matrix(row_block, column_block));
    }
    default: {
      const AmpOrder orders[] = {AmpOrder::Left, AmpOrder::TransposedLeft, AmpOrder::TransposedRight, AmpOrder::Output,
                                 AmpOrder::TransposedOutput};
      return ElementOrder::amp(orders[random() % 5]);
    }
  }
}

// Stored sizes the order can usually hold (each matrix dimension a multiple of what any order
// needs), sometimes arbitrary.
std::vector<std::uint32_t> random_sizes(std::mt19937_64& random, const TensorFormat& format, std::size_t rank) {
  std::vector<std::uint32_t> sizes(rank);
  const std::uint32_t group = format.precision.group_elements();
  // By default each matrix dimension is a multiple of the larger of 16 and the precision group.
  std::uint32_t row_unit = std::max<std::uint32_t>(16, group), column_unit = std::max<std::uint32_t>(16, group);
  if (auto block = format.layout.order.as_block_major()) {
    const std::uint32_t bh = block->row_block, bw = block->column_block * 16;
    // Block-major rows take the row block and columns take column_block*16; the transposed kind
    // swaps the two units between the dimensions.
    row_unit = block->kind == BlockMajorOrder::Kind::Matrix ? bh : bw;
    column_unit = block->kind == BlockMajorOrder::Kind::Matrix ? bw : bh;
  }
  for (std::size_t k = 0; k < rank; ++k) sizes[k] = static_cast<std::uint32_t>(1 + random() % 3);
  // One draw in eight ignores the units, taking 1..40 per matrix dimension, which drives most
  // order errors.
  const bool arbitrary = random() % 8 == 0;
  if (rank >= 2) {
    sizes[rank - 2] = arbitrary ? static_cast<std::uint32_t>(1 + random() % 40) : row_unit * (1 + random() % 2);
    sizes[rank - 1] = arbitrary ? static_cast<std::uint32_t>(1 + random() % 40) : column_unit * (1 + random() % 2);
  } else if (rank == 1) {
    // A rank-one shard may have zero elements.
    sizes[0] = static_cast<std::uint32_t>(random() % 40);
  }
  return sizes;
}

TEST(ByteSpans, BruteForceOracle) {
  // A fixed seed keeps every failing trial reproducible.
  std::mt19937_64 random(424242);
  const Precision precisions[] = {Precision::f8f143(1), Precision::f16(), Precision::f32()};
  int compared = 0, errors = 0, shortcuts = 0;
  for (int iteration = 0; iteration < 2500; ++iteration) {
    const Precision precision = precisions[random() % 3];
    const TensorFormat format = format_of(precision, random_order(random, precision));
    // Ranks 0 through 4, so rank 0 and rank 1 reach both the row-major path and the MatrixRank
    // error.
    const std::size_t rank = random() % 5;
    const std::vector<std::uint32_t> sizes = random_sizes(random, format, rank);
    Extents shard, view;
    for (std::size_t k = 0; k < rank; ++k) {
      // Shards start at 0..4, so any mix-up between absolute and relative positions shows.
      const auto start = static_cast<std::uint32_t>(random() % 5);
      shard.push_back(ShardExtent{static_cast<std::uint16_t>(k), start, start + sizes[k], start + sizes[k]});
    }
    // Kind 1 takes the whole shard, kind 2 aligns the last two dimensions to 16 and keeps the
    // leading ones whole, and kinds 0 and 3 take arbitrary ranges.
    const int view_kind = static_cast<int>(random() % 4);
    for (std::size_t k = 0; k < rank; ++k) {
      const std::uint32_t size = sizes[k];
      std::uint32_t low = 0, high = size;
      if (view_kind == 1 || (view_kind == 2 && k + 2 < rank)) {
        // whole dimension
      } else if (view_kind == 2 && size > 0) {
        // Aligned to 16 positions, as block-major row blocks and column blocks often are.
        const std::uint32_t blocks = std::max<std::uint32_t>(1, size / 16);
        const auto first = static_cast<std::uint32_t>(random() % blocks);
        low = std::min(size, first * 16);
        // E.g. size 40: blocks 2, first 1 → low 16, high min(40, 16+16) = 32.
        high = std::min(size, low + 16 * (1 + static_cast<std::uint32_t>(random() % (blocks - first))));
      } else if (size > 0) {
        low = static_cast<std::uint32_t>(random() % size);
        // Low is in [0,size) and high in [low,size], so empty ranges occur.
        high = low + static_cast<std::uint32_t>(random() % (size - low + 1));
      }
      const std::uint32_t start = shard[k].start + low;
      const std::uint32_t physical_end = shard[k].start + high;
      // The logical end is random within the view, and the oracle ignores it, so spans must not
      // depend on it.
      view.push_back(ShardExtent{static_cast<std::uint16_t>(k), start,
                                 start + static_cast<std::uint32_t>(random() % (high - low + 1)), physical_end});
    }
    const std::uint32_t element_size = precision.element_size();
    for (bool column_wise : {false, true}) {
      auto expected = oracle_offsets(format, shard, view, column_wise);
      auto actual = byte_spans(format, shard, view, column_wise);
      const std::string context = zelvor::debug_string(format.layout.order) + " " + zelvor::debug_string(shard) + " " +
                                  zelvor::debug_string(view);
      // When the oracle fails on the order, the function must fail with the same error.
      if (!expected) {
        ASSERT_FALSE(actual) << context;
        EXPECT_EQ(actual.error(), expected.error()) << context;
        ++errors;
        continue;
      }
      // If the view is empty the oracle reports no error, so the function must then succeed with
      // no spans whatever the order.
      ASSERT_TRUE(actual) << context << " " << actual.error().message();
      EXPECT_EQ(*actual, merge(*expected, element_size)) << context << " column-wise " << column_wise;
      // Physical spans are checked once per trial; the sorted offsets are the same whichever walk
      // produced them.
      if (column_wise) {
        std::vector<std::uint32_t> sorted = *expected;
        std::sort(sorted.begin(), sorted.end());
        auto physical = physical_byte_spans(format, shard, view);
        ASSERT_TRUE(physical) << context;
        EXPECT_EQ(*physical, merge(sorted, element_size)) << context;
        // Counts one-span results, the case a whole-shard or row-block shortcut would give.
        shortcuts += physical->size() == 1 ? 1 : 0;
        ++compared;
      }
    }
    // Whole-shard views: the shortcut gives what the walk gives, error or spans.
    auto whole = physical_byte_spans(format, shard, shard);
    // The whole shard is walked through the oracle so that errors and spans can both be compared
    // with the shortcut.
    auto walked = oracle_offsets(format, shard, shard, true);
    if (!walked) {
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error(), walked.error());
    } else {
      std::sort(walked->begin(), walked->end());
      EXPECT_EQ(*whole, merge(*walked, element_size)) << zelvor::debug_string(shard);
    }
  }
  // These floors show that the seeded draws really produced many successes, order errors and
  // one-span results.
  EXPECT_GT(compared, 1500);
  EXPECT_GT(errors, 50);
  EXPECT_GT(shortcuts, 200);
}

// Single block-major row blocks, the form the row-block shortcut answers without walking.
TEST(ByteSpans, BlockMajorRowBlocks) {
  std::mt19937_64 random(99);
  int checked = 0;
  for (int iteration = 0; iteration < 400; ++iteration) {
    const Precision precision = random() % 2 == 0 ? Precision::f16() : Precision::f32();
    // A row block is one or two precision groups, as in random_order.
    const auto row_block = static_cast<std::uint16_t>(precision.group_elements() * (1 + random() % 2));
    const std::uint16_t column_blocks[] = {1, 16, 32};
    const std::uint16_t column_block = column_blocks[random() % 3];
    const bool transposed = random() % 2 == 0;
    const TensorFormat format = format_of(
        precision, ElementOrder::block_major(transposed ? BlockMajorOrder::transposed_matrix(row_block, column_block)
                                                        : BlockMajorOrder::matrix(row_block, column_block)));
    const std::size_t rank = 2 + random() % 2;
    const std::uint32_t row_blocks = 1 + static_cast<std::uint32_t>(random() % 3);
    const std::uint32_t column_count = column_block * (1 + static_cast<std::uint32_t>(random() % 4));
    // Size 2 fills the one leading dimension of rank 3; at rank 2 both entries are overwritten.
    std::vector<std::uint32_t> sizes(rank, 2);
    // The transposed kind keeps its row blocks along the last dimension.
    const std::size_t row_dimension = transposed ? rank - 1 : rank - 2;
    const std::size_t column_dimension = transposed ? rank - 2 : rank - 1;
    sizes[row_dimension] = row_block * row_blocks;
    sizes[column_dimension] = column_count;
    const Extents shard = shard_of(sizes);
    Extents view = shard;
    // The view starts at a multiple of the row block and covers exactly one row block.
    const std::uint32_t row_start = row_block * static_cast<std::uint32_t>(random() % row_blocks);
    view[row_dimension] =
        ShardExtent{static_cast<std::uint16_t>(row_dimension), row_start, row_start + row_block, row_start + row_block};
    const std::uint32_t column_units = column_count / column_block;
    const std::uint32_t first = static_cast<std::uint32_t>(random() % column_units);
    // A run of whole column_block-wide units, at least one and ending inside the shard.
    const std::uint32_t count = 1 + static_cast<std::uint32_t>(random() % (column_units - first));
    view[column_dimension] = ShardExtent{static_cast<std::uint16_t>(column_dimension), first * column_block,
                                         (first + count) * column_block, (first + count) * column_block};
    // The sort makes walk order irrelevant, so only the set of bytes is compared with the physical
    // spans.
    auto expected = oracle_offsets(format, shard, view, true);
    ASSERT_TRUE(expected);
    std::sort(expected->begin(), expected->end());
    auto actual = physical_byte_spans(format, shard, view);
    ASSERT_TRUE(actual);
    EXPECT_EQ(*actual, merge(*expected, precision.element_size()))
        << zelvor::debug_string(format.layout.order) << " " << zelvor::debug_string(view);
    ++checked;
  }
  // Every iteration must reach the end, since an ASSERT failure leaves the test early.
  EXPECT_EQ(checked, 400);
}

}  // namespace
}  // namespace txu_codegen::storage
