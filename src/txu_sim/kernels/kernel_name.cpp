// A small cursor parser over the symbol text: literal prefixes and unsigned decimal fields.
#include "txu_sim/kernels/kernel_name.hpp"

#include <charconv>
#include <string_view>

namespace txu_sim::kernels {
namespace {

// Reads the symbol from the front, consuming text only on a successful match, so a failed literal
// leaves the cursor where it was and callers can try alternatives in turn, as gemm does with f16_
// and f32_. Parsers take the cursor by value, so their reading never moves the caller's copy.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // A decimal number without sign or leading zeros, within 32 bits.
  bool number(std::uint32_t& value) { return digits(value, 10, 0); }

  // Exactly eight lower-case hexadecimal digits.
  bool hex8(std::uint32_t& value) {
    // Only the first eight characters are checked, so seven digits, upper-case digits or a
    // non-digit among them fail, while a ninth character stays in the text for the caller's done()
    // check.
    if (rest_.size() < 8) return false;
    for (char ch : rest_.substr(0, 8)) {
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
    }
    return digits(value, 16, 8);
  }

  bool done() const { return rest_.empty(); }

 private:
  // Counts leading digits, stopping at exact when it is nonzero, then refuses an empty run, a
  // fixed-length run of another length and a decimal with a leading zero such as 064, though a
  // lone 0 passes. from_chars fails on values beyond 32 bits such as 99999999999; the text is
  // consumed only when every check passes.
  bool digits(std::uint32_t& value, int base, std::size_t exact) {
    std::size_t length = 0;
    while (length < rest_.size() && (exact == 0 || length < exact)) {
      char const ch = rest_[length];
      bool const digit = (ch >= '0' && ch <= '9') || (base == 16 && ch >= 'a' && ch <= 'f');
      if (!digit) break;
      ++length;
    }
    if (length == 0 || (exact != 0 && length != exact)) return false;
    if (base == 10 && length > 1 && rest_[0] == '0') return false;
    auto const [end, error] = std::from_chars(rest_.data(), rest_.data() + length, value, base);
    if (error != std::errc() || end != rest_.data() + length) return false;
    rest_.remove_prefix(length);
    return true;
  }

  std::string_view rest_;
};

// Fields come in a fixed order: precision, mode, row-count choice, the optional interleaved
// marker, then K, C and the small and large row counts.
std::optional<KernelName> gemm(Cursor c) {
  GemmKernel k;
  if (c.literal("f16_")) {
    k.f32 = false;
  } else if (c.literal("f32_")) {
    k.f32 = true;
  } else {
    return std::nullopt;
  }
  if (c.literal("init_")) {
    k.accumulate = false;
  } else if (c.literal("accumulate_")) {
    k.accumulate = true;
  } else {
    return std::nullopt;
  }
  if (c.literal("small_rows")) {
    k.large = false;
  } else if (c.literal("large_rows")) {
    k.large = true;
  } else {
    return std::nullopt;
  }
  k.interleaved = c.literal("_interleaved");
  if (k.interleaved && k.f32) return std::nullopt;  // interleaved weights exist only for binary16
  // The symbol must end right after the large row count, so a missing field or trailing text
  // refuses it.
  if (!c.literal("_k") || !c.number(k.inner) || !c.literal("_c") || !c.number(k.columns) || !c.literal("_r") ||
      !c.number(k.small_rows) || !c.literal("_r") || !c.number(k.large_rows) || !c.done()) {
    return std::nullopt;
  }
  // Equal counts pass, as in r48_r48; small above large is refused.
  if (k.small_rows > k.large_rows) return std::nullopt;
  return k;
}

// o{}_r{}_p{}_c{}_p{} after the family prefix.
bool extents(Cursor& c, std::uint32_t& order, std::uint32_t& lr, std::uint32_t& pr, std::uint32_t& lc,
             std::uint32_t& pc) {
  return c.literal("o") && c.number(order) && c.literal("_r") && c.number(lr) && c.literal("_p") && c.number(pr) &&
         c.literal("_c") && c.number(lc) && c.literal("_p") && c.number(pc);
}

std::optional<KernelName> rearrange(Cursor c) {
  RearrangeKernel k;
  if (!extents(c, k.target, k.logical_rows, k.physical_rows, k.logical_columns, k.physical_columns))
    return std::nullopt;
  // Only target 2 carries the _b{BH}x{BW} block suffix; targets 0 and 1 must end after the extents
  // and keep zero block sizes.
  if (k.target == 2) {
    if (!c.literal("_b") || !c.number(k.row_block) || !c.literal("x") || !c.number(k.column_block)) return std::nullopt;
  } else if (k.target > 2) {
    return std::nullopt;
  }
  if (!c.done()) return std::nullopt;
  return k;
}

std::optional<KernelName> unpack(Cursor c) {
  UnpackKernel k;
  if (!extents(c, k.source, k.logical_rows, k.physical_rows, k.logical_columns, k.physical_columns) || k.source > 1 ||
      !c.done()) {
    return std::nullopt;
  }
  return k;
}

std::optional<KernelName> flash_attention(Cursor c) {
  FlashAttentionKernel k;
  if (!c.literal("m") || !c.number(k.matrices) || !c.literal("_q") || !c.number(k.query_rows) || !c.literal("_k") ||
      !c.number(k.key_rows) || !c.literal("_d") || !c.number(k.query_dimension) || !c.literal("_v") ||
      !c.number(k.value_dimension) || !c.literal("_") || !c.hex8(k.scale_bits) || !c.done()) {
    return std::nullopt;
  }
  return k;
}

std::optional<KernelName> softmax(Cursor c) {
  SoftmaxKernel k;
  // The forms differ in their first letter: q begins the unpadded form, and anything else must be
  // the padded form beginning with d.
  if (c.literal("q")) {
    if (!c.number(k.rows) || !c.literal("_k") || !c.number(k.key_columns) || !c.literal("_d") ||
        !c.number(k.head_dimension) || !c.literal("_f16") || !c.done()) {
      return std::nullopt;
    }
    return k;
  }
  k.padded = true;
  if (!c.literal("d") || !c.number(k.head_dimension) || !c.literal("_p") || !c.number(k.padded_key_columns) ||
      !c.literal("_f16") || !c.done()) {
    return std::nullopt;
  }
  return k;
}

std::optional<KernelName> merge(Cursor c) {
  MergeKernel k;
  if (!c.literal("v") || !c.number(k.value_dimension) || !c.literal("_p") || !c.number(k.padded_value_dimension) ||
      !c.literal("_k") || !c.number(k.key_block_columns) || !c.literal("_f16") || !c.done()) {
    return std::nullopt;
  }
  return k;
}

}  // namespace

// The two fixed kernels match whole symbols, so even a trailing space refuses them. Other families
// match by prefix and hand the rest to their parser; once a prefix matches, a failure there
// returns nothing without trying the later families.
std::optional<KernelName> parse_kernel_name(std::string_view symbol) {
  if (symbol == "zelvor_gelu_tanh_approx_f16") return GeluKernel{};
  if (symbol == "zelvor_reduce_sum_f16") return ReduceKernel{};
  Cursor c(symbol);
  if (c.literal("zelvor_gemm_")) return gemm(c);
  if (c.literal("zelvor_rearrange_row_major_to_amp_f16_")) return rearrange(c);
  if (c.literal("zelvor_unpack_amp_to_row_major_f16_")) return unpack(c);
  if (c.literal("zelvor_flash_attention_online_f16_")) return flash_attention(c);
  if (c.literal("zelvor_attention_softmax_")) return softmax(c);
  if (c.literal("zelvor_attention_merge_")) return merge(c);
  return std::nullopt;
}

}  // namespace txu_sim::kernels
