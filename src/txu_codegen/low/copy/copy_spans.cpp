// Folding of paired copy pieces into contiguous and strided copies.
#include "txu_codegen/low/copy/copy_spans.hpp"
#include "zelvor/try.hpp"

#include <limits>

namespace txu_codegen::low::copy {

namespace {

// A run folds only while row_bytes * rows stays at or under this total; 40 rows of 16 bytes make
// 640 and stay 40 separate copies.
constexpr std::uint32_t fold_limit_bytes = 512;

}  // namespace

std::expected<std::vector<CopyPiece>, storage::StorageError> fold_copy_spans(
    std::span<const storage::ByteSpan> source, std::span<const storage::ByteSpan> destination) {
  std::vector<CopyPiece> pieces;
  // Every piece from the pairing walk starts as its own contiguous copy; a walk error returns here
  // before any folding.
  ZELVOR_TRY(for_each_copy_span(source, destination, [&](std::uint32_t s, std::uint32_t d, std::uint32_t length) {
    pieces.push_back(CopyPiece{s, d, length, CopyPattern::Contiguous{}});
  }));

  std::vector<CopyPiece> copies;
  copies.reserve(pieces.size());
  std::size_t i = 0;
  while (i < pieces.size()) {
    const CopyPiece& first = pieces[i];
    const std::uint32_t e = first.bytes;
    // A piece stays alone when it is the last one, empty, not whole 8-byte words, unlike the next
    // piece in size, or when the next piece does not move forward on both sides. Pieces of 12
    // bytes never fold.
    if (i + 1 == pieces.size() || e == 0 || e % 8 != 0 || pieces[i + 1].bytes != e ||
        pieces[i + 1].source_offset <= first.source_offset ||
        pieces[i + 1].destination_offset <= first.destination_offset) {
      copies.push_back(first);
      ++i;
      continue;
    }
    // The first two pieces fix the run's steps. The `>` tests below reject later pieces that step
    // backwards, whose unsigned difference wraps and could equal s or d by chance.
    const std::uint32_t s = pieces[i + 1].source_offset - first.source_offset;
    const std::uint32_t d = pieces[i + 1].destination_offset - first.destination_offset;
    std::size_t k = i + 2;
    while (k < pieces.size() && pieces[k].bytes == e && pieces[k].source_offset - pieces[k - 1].source_offset == s &&
           pieces[k].destination_offset - pieces[k - 1].destination_offset == d &&
           pieces[k].source_offset > pieces[k - 1].source_offset &&
           pieces[k].destination_offset > pieces[k - 1].destination_offset) {
      ++k;
    }
    const std::size_t run = k - i;
    // A clamped count makes the product below overflow, because e is at least 8, so such a run
    // stays unfolded.
    const auto rows = static_cast<std::uint32_t>(std::min<std::size_t>(run, std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t total = 0;
    if (__builtin_mul_overflow(e, rows, &total) || total > fold_limit_bytes) {
      for (std::size_t j = i; j < k; ++j) copies.push_back(pieces[j]);
    } else if (s == e && d == e) {
      copies.push_back(CopyPiece{first.source_offset, first.destination_offset, total, CopyPattern::Contiguous{}});
    } else {
      // {0,16},{32,16},{64,16} onto {0,48} gives s=32 and d=16, which becomes Strided{3, 16, 32,
      // 16} with 48 bytes in all.
      copies.push_back(
          CopyPiece{first.source_offset, first.destination_offset, total, CopyPattern::Strided{rows, e, s, d}});
    }
    // The piece that broke the run is tested again as the first piece of a new run.
    i = k;
  }
  return copies;
}

}  // namespace txu_codegen::low::copy
