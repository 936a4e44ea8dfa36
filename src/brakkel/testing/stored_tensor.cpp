// Row-major byte spans of hand-built shards.
#include "brakkel/testing/stored_tensor.hpp"

namespace brakkel::testing {

// Each physical end is the logical end plus its padding. For example, rows [0, 3) with pad_rows 1
// are stored as four rows, and the logical region still ends at 3.
StoredShard row_major_shard(std::uint16_t tile, std::uint32_t address, std::uint32_t r0, std::uint32_t r1,
                            std::uint32_t c0, std::uint32_t c1, std::uint32_t pad_rows, std::uint32_t pad_columns) {
  return StoredShard{tile,
                     address,
                     {{.axis = 0, .start = r0, .logical_end = r1, .physical_end = r1 + pad_rows},
                      {.axis = 1, .start = c0, .logical_end = c1, .physical_end = c1 + pad_columns}}};
}

std::uint64_t shard_bytes(const StoredTensor& tensor, const StoredShard& shard) {
  // Each factor is the extent's stored count, so padding is included. The first factor is widened
  // to 64 bits before the multiplications. If a shard stores 4 rows of 8 columns of 2-byte
  // elements, the result is 4*8*2 = 64.
  return std::uint64_t{shard.extents[0].stored()} * shard.extents[1].stored() * tensor.precision.element_size();
}

zelvor::Result<std::vector<diagnostic::ShardElement>> row_major_elements(const StoredTensor& tensor,
                                                                         const StoredShard& shard) {
  std::vector<txu_codegen::mid::layout::ShardExtent> const region = diagnostic::logical_region(shard.extents);
  std::uint32_t const z = tensor.precision.element_size();
  std::vector<txu_codegen::storage::ByteSpan> spans;
  // One span per logical row. Row r starts r stored-row widths into the shard, which skips the
  // padding columns, and covers only the logical columns.
  for (std::uint32_t r = 0; r < region[0].logical_end - region[0].start; ++r) {
    spans.push_back({r * shard.extents[1].stored() * z, (region[1].logical_end - region[1].start) * z});
  }
  return diagnostic::shard_element_list(spans, z, tensor.shape, region);
}

}  // namespace brakkel::testing
