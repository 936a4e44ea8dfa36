// Element offsets of shard positions in every storage order.
#include "txu_codegen/storage/internal/shard_storage.hpp"

#include <limits>

#include "txu_codegen/storage/internal/checked.hpp"
#include "txu_codegen/storage/matrix_order.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::storage::internal {

using mid::layout::AmpOrder;
using mid::layout::BlockMajorOrder;

namespace {

// Turns an accumulated Checked result into the caller's expected value, so an overflow anywhere in
// a formula becomes a single Overflow error.
std::expected<std::uint32_t, StorageError> finish(Checked value) {
  if (value.overflowed()) return std::unexpected(StorageError::Overflow{});
  return value.value();
}

// The same bit shuffle as the Output panel permutation in matrix_order.cpp, widened to 64 bits;
// fast_offset agrees with amp_matrix_index only while the two stay identical.
constexpr std::uint64_t permute(std::uint64_t bits) {
  return (bits & 1) | ((bits >> 3) & 1) << 1 | ((bits >> 1) & 1) << 2 | ((bits >> 2) & 1) << 3;
}

}  // namespace

ShardStorage::ShardStorage(const mid::layout::TensorFormat& format, std::span<const mid::layout::ShardExtent> shard)
    : order_(format.layout.order), precision_(format.precision) {
  sizes_.reserve(shard.size());
  // Each dimension stores physical_end - start positions, so positions up to physical_end count as
  // stored.
  for (const mid::layout::ShardExtent& extent : shard) sizes_.push_back(extent.physical_end - extent.start);
  // Orders that are neither block-major nor AMP keep the default RowMajor form; block sizes go
  // into 64-bit fields so fast_offset can multiply them without casts.
  if (auto block = order_.as_block_major()) {
    form_ = block->kind == BlockMajorOrder::Kind::Matrix ? Form::Matrix : Form::TransposedMatrix;
    row_block_ = block->row_block;
    column_block_ = block->column_block;
  } else if (auto amp = order_.as_amp()) {
    switch (*amp) {
      case AmpOrder::Left:
        form_ = Form::Left;
        break;
      case AmpOrder::TransposedLeft:
        form_ = Form::TransposedLeft;
        break;
      case AmpOrder::TransposedRight:
        form_ = Form::TransposedRight;
        break;
      case AmpOrder::Output:
        form_ = Form::Output;
        break;
      case AmpOrder::TransposedOutput:
        form_ = Form::TransposedOutput;
        break;
    }
  }
}

// x needs one coordinate per dimension; its length is not checked. Row-major offsets fold the
// coordinates Horner-style: sizes {3, 4} and x {2, 1} give (0 * 3 + 2) * 4 + 1 = 9.
std::expected<std::uint32_t, StorageError> ShardStorage::element_offset(std::span<const std::uint32_t> x) const {
  const std::size_t n = sizes_.size();
  if (form_ == Form::RowMajor) {
    Checked index = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (x[k] >= sizes_[k]) return std::unexpected(StorageError::InvalidView{});
      index = index * sizes_[k] + x[k];
    }
    return finish(index);
  }
  if (n < 2) return std::unexpected(StorageError::MatrixRank{});
  Checked leading = 0;
  // Only the leading coordinates are bound-checked here; the last two are checked by the matrix
  // functions, which report BlockMajorBlock for block-major orders and InvalidView for AMP orders.
  for (std::size_t k = 0; k + 2 < n; ++k) {
    if (x[k] >= sizes_[k]) return std::unexpected(StorageError::InvalidView{});
    leading = leading * sizes_[k] + x[k];
  }
  const std::uint32_t h = sizes_[n - 2];
  const std::uint32_t w = sizes_[n - 1];
  if (auto block = order_.as_block_major()) {
    ZELVOR_TRY_ASSIGN(auto inner, block_major_matrix_index(*block, precision_, h, w, x[n - 2], x[n - 1]));
    // Each leading index owns one contiguous h x w matrix, so its slice starts at leading * h * w.
    return finish(leading * h * w + inner);
  }
  // A non-RowMajor form that is not block-major was set from an AMP order in the constructor, so
  // as_amp holds a value.
  const AmpOrder amp = *order_.as_amp();
  if (amp == AmpOrder::Left || amp == AmpOrder::Output) {
    // The leading dimensions fold into the rows.
    Checked rows = h;
    for (std::size_t k = 0; k + 2 < n; ++k) rows = rows * sizes_[k];
    // Example: sizes {2, 3, 16} with Left at f16 give rows = 3 * 2 = 6; x {1, 2, 5} gives row 1 *
    // 3 + 2 = 5 and offset 5 * 16 + 5 = 85. Overflow is tested before unwrapping because
    // amp_matrix_index takes plain 32-bit values.
    const Checked row = leading * h + x[n - 2];
    if (rows.overflowed() || row.overflowed()) return std::unexpected(StorageError::Overflow{});
    return amp_matrix_index(amp, precision_, rows.value(), w, row.value(), x[n - 1]);
  }
  // The remaining AMP orders build their panels from row groups, so each leading matrix stays
  // contiguous as in block-major storage.
  ZELVOR_TRY_ASSIGN(auto inner, amp_matrix_index(amp, precision_, h, w, x[n - 2], x[n - 1]));
  return finish(leading * h * w + inner);
}

std::expected<std::uint64_t, StorageError> ShardStorage::validated_bytes() const {
  for (std::uint32_t size : sizes_) {
    // An empty shard stores nothing and gives 0 without checking the order's requirements.
    if (size == 0) return 0;
  }
  const std::vector<std::uint32_t> origin(sizes_.size(), 0);
  // With every size nonzero the origin is in range, so this fails only on rank, block or group
  // requirements or on an overflowing product inside the formulas.
  ZELVOR_TRY(element_offset(origin));
  std::uint64_t bytes = element_size();
  for (std::uint32_t size : sizes_) {
    // A 64-bit product of element size and every size; bounding the bytes also bounds every
    // element offset, since each offset is below the element count.
    if (__builtin_mul_overflow(bytes, std::uint64_t{size}, &bytes)) return std::unexpected(StorageError::Overflow{});
  }
  if (bytes > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(StorageError::Overflow{});
  return bytes;
}

// The same formulas as element_offset, for storage that validated_bytes accepted: the order's
// requirements hold and the stored elements fit in 32 bits, so no product can overflow 64 bits
// and every result is below the element count.
std::uint64_t ShardStorage::fast_offset(std::span<const std::uint32_t> x) const {
  const std::size_t n = sizes_.size();
  if (form_ == Form::RowMajor) {
    std::uint64_t index = 0;
    for (std::size_t k = 0; k < n; ++k) index = index * sizes_[k] + x[k];
    return index;
  }
  std::uint64_t leading = 0;
  // leading_count is the product of the leading sizes; Left and Output use leading_count * h as
  // their row count, as element_offset does.
  std::uint64_t leading_count = 1;
  for (std::size_t k = 0; k + 2 < n; ++k) {
    leading = leading * sizes_[k] + x[k];
    leading_count *= sizes_[k];
  }
  const std::uint64_t h = sizes_[n - 2];
  const std::uint64_t w = sizes_[n - 1];
  const std::uint64_t r = x[n - 2];
  const std::uint64_t c = x[n - 1];
  const std::uint64_t g = group();
  const std::uint64_t slice = leading * h * w;
  auto matrix = [&](std::uint64_t rows_, std::uint64_t columns, std::uint64_t row, std::uint64_t column) {
    (void)rows_;
    const std::uint64_t bh = row_block_;
    const std::uint64_t bw = column_block_;
    // Worked: 64 x 16 blocks, group 16, a 64 x 32 matrix and position (17, 3) give panel = 4 * (2
    // * 0 + 0) + 1 = 1 and offset 16 * 16 * 1 + 16 * 3 + 1 = 305.
    const std::uint64_t panel = (bh / g) * ((columns / bw) * (row / bh) + column / bw) + (row % bh) / g;
    return bw * g * panel + g * (column % bw) + row % g;
  };
  switch (form_) {
    case Form::RowMajor:
      break;
    case Form::Matrix:
      return slice + matrix(h, w, r, c);
    case Form::TransposedMatrix:
      // TransposedMatrix lays out the transposed matrix, so dimensions and coordinates swap as in
      // block_major_matrix_index.
      return slice + matrix(w, h, c, r);
    case Form::Left:
      return (c / g) * (leading_count * h * g) + (leading * h + r) * g + c % g;
    case Form::TransposedLeft:
      return slice + (r / g) * (w * g) + c * g + r % g;
    case Form::TransposedRight:
      return slice + ((r / 16) * (w / g) + c / g) * (16 * g) + (r % 16) * g + c % g;
    case Form::Output:
      return (c / 16) * (leading_count * h * 16) + (leading * h + r) * 16 + permute(c % 16);
    case Form::TransposedOutput:
      return slice + (r / 16) * (w * 16) + c * 16 + permute(r % 16);
  }
  // The switch covers every Form and RowMajor returned earlier.
  return 0;
}

}  // namespace txu_codegen::storage::internal
