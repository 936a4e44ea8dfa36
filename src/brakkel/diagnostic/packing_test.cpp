/*
 * Tests the listing of a shard's logical elements, the packing of bindings into host byte images
 * with zero padding, the error for each incomplete or unencodable binding, and the Gaussian inputs
 * that prepare_inputs draws and packs. binding_for gives each shard its own slice, counting fills
 * a tensor with values that show each element's index, and pack runs pack_bindings with
 * row_major_elements on the shared pool. Each expected offset is worked out from the rows, columns
 * and padding that the test's row_major_shard calls give.
 */
#include "brakkel/diagnostic/packing.hpp"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brakkel/gaussian.hpp"
#include "brakkel/half.hpp"
#include "brakkel/testing/stored_tensor.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::diagnostic {
namespace {

namespace graph = txu_codegen::graph;
using brakkel::testing::row_major_elements;
using brakkel::testing::row_major_shard;
using brakkel::testing::shard_bytes;
using brakkel::testing::StoredShard;
using brakkel::testing::StoredTensor;
using graph::ValueId;
using txu_codegen::mid::layout::Precision;
using txu_package::Binding;
using txu_package::RegionSlice;

// One slice per shard, back to back in the binding's host bytes.
Binding binding_for(const StoredTensor& tensor) {
  // Each slice's offset is the running sum of the previous shards' sizes. For example, in the
  // zero-padding test the first shard takes 2 rows of 5 F16 elements (20 bytes) and the second
  // takes 2 rows of 4 (16 bytes), so the slices sit at offsets 0 and 20.
  Binding binding;
  binding.name = *tensor.binding;
  std::uint64_t offset = 0;
  for (StoredShard const& shard : tensor.shards) {
    std::uint64_t const size = shard_bytes(tensor, shard);
    binding.slices.push_back(RegionSlice{.tile = shard.tile, .address = shard.address, .offset = offset, .size = size});
    offset += size;
  }
  return binding;
}

// Element i holds i + 0.5, so every packed value shows its logical index, and none is confused
// with the zero padding, not even element 0.
HostTensor counting(graph::TensorShape shape) {
  HostTensor t{shape, {}};
  for (std::size_t i = 0; i < shape.elements(); ++i) t.values.push_back(static_cast<float>(i) + 0.5F);
  return t;
}

zelvor::Result<std::vector<std::uint8_t>> pack(std::vector<Binding> const& bindings,
                                               std::vector<StoredTensor> const& tensors, const ValueMap& values) {
  return pack_bindings(std::span<const Binding>(bindings), std::span<const StoredTensor>(tensors), values,
                       row_major_elements, zelvor::WorkerPool::shared_default());
}

// The first shard starts at row 2 of an 8-wide tensor, so element k has index 16 + k. Its stored
// rows are 10 elements wide (8 plus 2 padding columns), so with 2-byte F16 elements element k sits
// at byte ((k / 8) * 10 + k % 8) * 2.
TEST(ShardElements, ListsTheLogicalRegionRowByRow) {
  // Rows 2 to 4 of a [6, 8] tensor, stored with one padding row and two padding columns.
  StoredTensor const tensor{"t", {6, 8}, ValueId{0}, Precision::f16(), {row_major_shard(0, 0, 2, 5, 0, 8, 1, 2)}};
  auto elements = row_major_elements(tensor, tensor.shards[0]);
  ASSERT_TRUE(elements);
  ASSERT_EQ(elements->size(), 24U);
  for (std::size_t k = 0; k < 24; ++k) {
    EXPECT_EQ((*elements)[k].index, 16 + k);
    EXPECT_EQ((*elements)[k].offset, ((k / 8) * 10 + k % 8) * 2);
  }
  // Columns 3 to 5 of rows 1 to 2: indices follow the whole tensor's row length.
  StoredTensor const block{"b", {4, 8}, ValueId{0}, Precision::f32(), {row_major_shard(0, 0, 1, 3, 3, 6)}};
  // Rows 1-2 and columns 3-5 of an 8-wide tensor give indices 1 * 8 + 3 = 11, 12, 13, then 19, 20,
  // 21, because the odometer wraps by the whole tensor's row length.
  auto inner = row_major_elements(block, block.shards[0]);
  ASSERT_TRUE(inner);
  std::vector<std::size_t> indices;
  for (ShardElement const& e : *inner) indices.push_back(e.index);
  EXPECT_EQ(indices, (std::vector<std::size_t>{11, 12, 13, 19, 20, 21}));
  // No extents: every element is index 0.
  std::vector<txu_codegen::storage::ByteSpan> const spans = {{0, 8}};
  // With an empty shape and no extents there are no axes, so each 4-byte step of the single 8-byte
  // span gets index 0. That gives offsets 0 and 4.
  auto scalar = shard_element_list(spans, 4, graph::TensorShape{}, {});
  EXPECT_EQ(scalar, (std::vector<ShardElement>{{0, 0}, {0, 4}}));
}

TEST(Packing, WritesEveryShardWithZeroPadding) {
  // A [3, 4] F16 tensor in two shards: rows 0-1 with a padding column, row 2 with a padding row.
  StoredTensor const tensor{
      "x",
      {3, 4},
      ValueId{7},
      Precision::f16(),
      {row_major_shard(5, 0x60000, 0, 2, 0, 4, 0, 1), row_major_shard(9, 0x60040, 2, 3, 0, 4, 1, 0)}};
  ValueMap const values = {{ValueId{7}, counting({3, 4})}};
  auto image = pack({binding_for(tensor)}, {tensor}, values);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), 2 * 5 * 2 + 2 * 4 * 2U);
  // Reads a little-endian 16-bit word at a byte offset and decodes it as binary16.
  auto half_at = [&](std::size_t byte) {
    return half_to_f32(static_cast<std::uint16_t>((*image)[byte] | ((*image)[byte + 1] << 8)));
  };
  for (std::size_t r = 0; r < 2; ++r) {
    // Row r, column c of the first shard sits at element r * 5 + c, because the padding column
    // makes each stored row 5 wide.
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(half_at((r * 5 + c) * 2), r * 4 + c + 0.5F);
    EXPECT_EQ(half_at((r * 5 + 4) * 2), 0.0F);  // padding column
  }
  // The second shard's slice starts at byte 20 and holds row 2, whose logical indices are 8 to 11.
  // Its padding row then fills bytes 28 to 35.
  for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(half_at(20 + c * 2), 8 + c + 0.5F);
  for (std::size_t byte = 28; byte < 36; ++byte) EXPECT_EQ((*image)[byte], 0);  // padding row

  // F32 writes the bit pattern little-endian; a replicated element is written into each copy.
  StoredTensor const replicated{"y",
                                {1, 2},
                                ValueId{8},
                                Precision::f32(),
                                {row_major_shard(1, 0x60000, 0, 1, 0, 2), row_major_shard(2, 0x60000, 0, 1, 0, 2)}};
  HostTensor const y{{1, 2}, {1.0F, -2.0F}};
  // The two shards share an address but sit on different tiles, so each finds its own slice. The
  // slices occupy bytes 0-7 and 8-15, so they are disjoint and are written side by side.
  auto words = pack({binding_for(replicated)}, {replicated}, {{ValueId{8}, y}});
  ASSERT_TRUE(words);
  std::vector<std::uint8_t> expected;
  for (int copy = 0; copy < 2; ++copy) {
    for (float v : y.values) {
      auto const bits = std::bit_cast<std::uint32_t>(v);
      for (int b = 0; b < 4; ++b) expected.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    }
  }
  EXPECT_EQ(*words, expected);

  // Bindings follow one another in list order.
  ValueMap both = values;
  both[ValueId{8}] = y;
  // The second binding's bytes start at 36, right after the first binding's 36 bytes.
  auto joined = pack({binding_for(tensor), binding_for(replicated)}, {tensor, replicated}, both);
  ASSERT_TRUE(joined);
  std::vector<std::uint8_t> concatenated = *image;
  concatenated.insert(concatenated.end(), words->begin(), words->end());
  EXPECT_EQ(*joined, concatenated);
}

TEST(Packing, ShardsSharingBytesAreWrittenInShardOrder) {
  // Two shards of a [3, 4] tensor stored through one slice: rows 0-1, then rows 1-2 over them; the
  // later shard's values stay, as when the shards are written one after another.
  StoredTensor const tensor{"x",
                            {3, 4},
                            ValueId{7},
                            Precision::f16(),
                            {row_major_shard(5, 0x60000, 0, 2, 0, 4), row_major_shard(5, 0x60000, 1, 3, 0, 4)}};
  // Both shards use tile 5 at 0x60000. Once the second slice is dropped, both find the first
  // slice, so disjoint_slices reports an overlap and the shards are written one after the other.
  Binding binding = binding_for(tensor);
  binding.slices.pop_back();
  ValueMap const values = {{ValueId{7}, counting({3, 4})}};
  auto image = pack({binding}, {tensor}, values);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), 16U);
  // The second shard, rows 1-2 (indices 4 to 11), overwrites the whole 16-byte slice. Both shards
  // together mark all 12 elements as covered.
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(half_to_f32(static_cast<std::uint16_t>((*image)[2 * k] | ((*image)[2 * k + 1] << 8))), 4 + k + 0.5F);
  }
}

TEST(Packing, RefusesIncompleteOrUnencodableBindings) {
  StoredTensor const good{"x", {2, 4}, ValueId{1}, Precision::f16(), {row_major_shard(3, 0x60000, 0, 2, 0, 4)}};
  ValueMap const values = {{ValueId{1}, counting({2, 4})}};
  struct Case {
    const char* label;
    StoredTensor tensor;
    Binding binding;
    const char* error;
  };
  StoredTensor other_name = good;
  other_name.binding = "z";
  StoredTensor half_covered = good;
  half_covered.shards[0] = row_major_shard(3, 0x60000, 0, 1, 0, 4, 1, 0);
  StoredTensor unsharded = good;
  unsharded.shards.clear();
  StoredTensor f8 = good;
  f8.precision = Precision::f8f143(0);
  Binding no_slices = binding_for(good);
  no_slices.slices.clear();
  Binding wrong_address = binding_for(good);
  wrong_address.slices[0].address += 4;
  Binding short_slice = binding_for(good);
  short_slice.slices[0].size -= 1;
  // Each failure in turn. A binding named x has no description once that description's binding is
  // z. The first slice is missing either because none are left or because the address moved by 4.
  // One byte short of 16 means the last 2-byte element at offset 14 no longer fits. Storing row 0
  // alone leaves index 4 as the first unwritten element. With no shards, element 0 is never
  // written.
  Case const cases[] = {
      {"no description", other_name, binding_for(good), "diagnostic metadata for x is missing"},
      {"no slices", good, no_slices, "binding slice for x shard is missing"},
      {"no matching slice", good, wrong_address, "binding slice for x shard is missing"},
      {"slice too short", good, short_slice, "logical element exceeds binding x shard"},
      {"row 1 not stored", half_covered, binding_for(half_covered), "binding x does not store logical element 4"},
      {"no shards", unsharded, binding_for(good), "binding x does not store logical element 0"},
      {"f8", f8, binding_for(f8), "F8 diagnostic encoding is not implemented"},
  };
  for (Case const& c : cases) {
    auto image = pack({c.binding}, {c.tensor}, values);
    ASSERT_FALSE(image) << c.label;
    EXPECT_EQ(image.error().message(), c.error) << c.label;
  }
  // A description without shards packs when its shape has no elements.
  StoredTensor const empty{"e", {0, 4}, ValueId{2}, Precision::f16(), {}};
  Binding sized;
  sized.name = "e";
  sized.slices.push_back(RegionSlice{.tile = 0, .address = 0, .offset = 0, .size = 6});
  auto zeros = pack({sized}, {empty}, {{ValueId{2}, HostTensor{{0, 4}, {}}}});
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, std::vector<std::uint8_t>(6, 0));
}

TEST(Packing, PreparesGaussianInputsForWeightAndInputImages) {
  graph::ComputeGraph graph;
  ValueId const x = *graph.host_input("x", {2, 4});
  ValueId const w = *graph.parameter("w", {4, 2});
  // Value 0 XOR the letters is the letters themselves, so the expected samples use the constant
  // directly. w is value 1.
  ASSERT_EQ(x.index, 0U);  // the seed of value 0 is the letters alone
  StoredTensor const xs{"x", {2, 4}, x, Precision::f32(), {row_major_shard(0, 0x60000, 0, 2, 0, 4)}};
  StoredTensor const ws{"w", {4, 2}, w, Precision::f16(), {row_major_shard(0, 0x60100, 0, 4, 0, 2)}};
  std::vector<StoredTensor> const descriptions = {xs, ws};
  txu_package::Application application;
  application.inputs = {binding_for(xs)};
  application.weights = {binding_for(ws)};

  auto prepared = prepare_inputs(graph, application, std::span<const StoredTensor>(descriptions), row_major_elements,
                                 zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(prepared) << prepared.error().message();
  HostTensor const& xv = prepared->values.at(x);
  HostTensor const& wv = prepared->values.at(w);
  for (std::uint64_t i = 0; i < 8; ++i) {
    // x is a host input stored as F32, so it is scaled by 0.25 and not rounded. w is a parameter
    // stored as F16, so it is scaled by 0.0625 and rounded through binary16.
    EXPECT_EQ(xv.values[i], gaussian(0x444941474E4F5354ULL, i) * 0.25F);
    float const weight = gaussian(0x444941474E4F5354ULL ^ 1U, i) * 0.0625F;
    EXPECT_EQ(wv.values[i], half_to_f32(f32_to_half(weight)));
  }
  // 8 F32 elements give 32 input bytes, and 8 F16 elements give 16 weight bytes.
  EXPECT_EQ(prepared->input_image.size(), 32U);
  EXPECT_EQ(prepared->weight_image.size(), 16U);
  // The weight value has already been rounded to binary16, so encoding it again gives the same
  // bits that were packed.
  EXPECT_EQ(prepared->weight_image[0] | (prepared->weight_image[1] << 8), f32_to_half(wv.values[0]));

  // The same graph always gets the same inputs; no weight bindings give an empty weight image.
  application.weights.clear();
  auto again = prepare_inputs(graph, application, std::span<const StoredTensor>(descriptions), row_major_elements,
                              zelvor::WorkerPool::shared_default());
  ASSERT_TRUE(again);
  // Seeds depend only on value ids, so a second run draws identical values.
  EXPECT_EQ(again->values, prepared->values);
  EXPECT_TRUE(again->weight_image.empty());
  EXPECT_EQ(again->input_image, prepared->input_image);

  // Samples are drawn in blocks side by side; each is still the sample of its own index.
  graph::TensorShape const wide{3, 70001};
  HostTensor const drawn = gaussian_input(
      graph::GraphInput{.name = "wide", .shape = wide, .value = ValueId{5}, .kind = graph::GraphInputKind::Parameter},
      Precision::f16(), zelvor::WorkerPool::shared_default());
  ASSERT_EQ(drawn.values.size(), wide.elements());
  for (std::uint64_t i = 0; i < wide.elements(); ++i) {
    ASSERT_EQ(drawn.values[i], half_to_f32(f32_to_half(gaussian(0x444941474E4F5354ULL ^ 5U, i) * 0.0625F))) << i;
  }

  std::vector<StoredTensor> const without_w = {xs};
  // The values are drawn before packing, so w's missing description fails in the input loop, and
  // the error names the graph input.
  auto missing = prepare_inputs(graph, application, std::span<const StoredTensor>(without_w), row_major_elements,
                                zelvor::WorkerPool::shared_default());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "diagnostic metadata for w is missing");
}

}  // namespace
}  // namespace brakkel::diagnostic
