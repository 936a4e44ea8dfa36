// Hashes and debug forms of the graph's operator options.
#include "txu_codegen/mid/operator/internal/graph_options.hpp"

#include <cstdint>

#include "txu_codegen/internal/hash.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::operators::internal {

// Combines the two transpose flags, left first, into one hash.
std::size_t hash_options(const graph::GemmOptions& options) {
  return txu_codegen::internal::hash_values(options.transpose_left, options.transpose_right);
}

// The broadcast mode is hashed as its underlying byte value.
std::size_t hash_options(const graph::AddOptions& options) {
  return txu_codegen::internal::hash_values(static_cast<std::uint8_t>(options.broadcasting));
}

// The scale bits are hashed whatever the scale kind is, even for InverseSqrtQueryWidth, whose
// debug form does not print them.
std::size_t hash_options(const graph::AttentionOptions& options) {
  return txu_codegen::internal::hash_values(options.causal, static_cast<std::uint8_t>(options.scale.kind),
                                            options.scale.bits);
}

void debug_format(std::string& out, const DebugGemmOptions& wrapped) {
  zelvor::DebugStruct(out, "GemmOptions")
      .field("transpose_left", wrapped.options.transpose_left)
      .field("transpose_right", wrapped.options.transpose_right)
      .finish();
}

namespace {

struct DebugBroadcastMode {
  graph::BroadcastMode mode;
};

void debug_format(std::string& out, const DebugBroadcastMode&) { out += "Numpy"; }

struct DebugAttentionScale {
  // Holds a reference to the scale, so a wrapper must not outlive the options it points into; it
  // is only built as a temporary inside a field call.
  const graph::AttentionScale& scale;
};

// The inverse-square-root kind prints as a bare name; every other kind prints as a
// `ValueBits(bits)` tuple carrying the stored bits.
void debug_format(std::string& out, const DebugAttentionScale& wrapped) {
  if (wrapped.scale.kind == graph::AttentionScale::Kind::InverseSqrtQueryWidth) {
    out += "InverseSqrtQueryWidth";
  } else {
    zelvor::debug_tuple(out, "ValueBits", wrapped.scale.bits);
  }
}

}  // namespace

void debug_format(std::string& out, const DebugAddOptions& wrapped) {
  zelvor::DebugStruct(out, "AddOptions")
      .field("broadcasting", DebugBroadcastMode{wrapped.options.broadcasting})
      .finish();
}

void debug_format(std::string& out, const DebugAttentionOptions& wrapped) {
  zelvor::DebugStruct(out, "AttentionOptions")
      .field("causal", wrapped.options.causal)
      .field("scale", DebugAttentionScale{wrapped.options.scale})
      .finish();
}

}  // namespace txu_codegen::mid::operators::internal
