// Hashes and debug forms of the graph's operator options (GEMM, add and attention options) as the
// operator plan model prints and hashes them.
#pragma once

#include <cstddef>
#include <string>

#include "txu_codegen/graph/operation.hpp"

namespace txu_codegen::mid::operators::internal {

std::size_t hash_options(const graph::GemmOptions& options);
std::size_t hash_options(const graph::AddOptions& options);
std::size_t hash_options(const graph::AttentionOptions& options);

// Wrappers that give the options a debug form inside a `zelvor::DebugStruct`.
struct DebugGemmOptions {
  const graph::GemmOptions& options;
};
struct DebugAddOptions {
  const graph::AddOptions& options;
};
struct DebugAttentionOptions {
  const graph::AttentionOptions& options;
};

void debug_format(std::string& out, const DebugGemmOptions& wrapped);
void debug_format(std::string& out, const DebugAddOptions& wrapped);
void debug_format(std::string& out, const DebugAttentionOptions& wrapped);

}  // namespace txu_codegen::mid::operators::internal
