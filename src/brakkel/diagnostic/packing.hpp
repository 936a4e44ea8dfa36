// Deterministic diagnostic inputs and their packing into the host byte images of a package's
// bindings: every shard's logical elements are written at their byte offsets in the binding's host
// bytes, padding stays zero.
//
// The functions read tensor descriptions through their members `binding` (optional binding name),
// `shape`, `value`, `precision` and `shards` (each with `tile` and `address`), and list a shard's
// elements through `shard_elements_of(description, shard)`, which returns the shard's
// (logical index, byte offset) pairs.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brakkel/diagnostic/host_tensor.hpp"
#include "brakkel/diagnostic/shard_elements.hpp"
#include "brakkel/diagnostic/shard_slices.hpp"
#include "txu_codegen/graph/compute_graph.hpp"
#include "txu_codegen/mid/layout/precision.hpp"
#include "txu_package/application.hpp"
#include "zelvor/error.hpp"
#include "zelvor/try.hpp"
#include "zelvor/worker_pool.hpp"

namespace brakkel::diagnostic {

struct PackedImages {
  std::vector<std::uint8_t> weight_image;  // the weight bindings' host bytes, streamed by "initialize"
  std::vector<std::uint8_t> input_image;   // the input bindings' host bytes, streamed by "run"
};

struct PreparedInputs {
  std::vector<std::uint8_t> weight_image;
  std::vector<std::uint8_t> input_image;
  ValueMap values;
};

// The seed of a graph value's Gaussian inputs: its id XOR the letters "DIAGNOST".
inline constexpr std::uint64_t input_seed_letters = 0x444941474E4F5354ULL;

// The Gaussian values of one graph input: sample i of the value's seed, times 0.0625 for a
// parameter and 0.25 for a host input, rounded to binary16 when the package stores it as F16;
// drawn in blocks on `pool`.
HostTensor gaussian_input(const txu_codegen::graph::GraphInput& input, txu_codegen::mid::layout::Precision precision,
                          zelvor::WorkerPool& pool);

namespace internal {

zelvor::Error missing_metadata(const std::string& name);
zelvor::Error missing_slice(const std::string& binding);

// Writes the elements of one shard at slice offset + element offset of `bytes` and marks them
// covered (shards that share elements may be written side by side); fails when an element does not
// fit the slice or the precision has no host encoding.
zelvor::Result<void> write_shard(std::span<std::uint8_t> bytes, std::vector<std::uint8_t>& covered,
                                 const txu_package::RegionSlice& slice, std::span<const ShardElement> elements,
                                 const HostTensor& tensor, txu_codegen::mid::layout::Precision precision,
                                 const std::string& binding);

// "binding {} does not store logical element {}" for the first unmarked element.
zelvor::Result<void> check_covered(std::span<const std::uint8_t> covered, const std::string& binding);

}  // namespace internal

// Packs one list of bindings into one host byte image, in list order. Every binding needs the
// description that names it, whose value is in `values` with all its elements. Shards that write
// distinct bytes are written side by side on `pool`.
template <class Description, class ShardElementsOf>
zelvor::Result<std::vector<std::uint8_t>> pack_bindings(std::span<const txu_package::Binding> bindings,
                                                        std::span<const Description> descriptions,
                                                        const ValueMap& values, ShardElementsOf&& shard_elements_of,
                                                        zelvor::WorkerPool& pool) {
  std::vector<std::uint8_t> image;
  for (txu_package::Binding const& binding : bindings) {
    Description const* description = nullptr;
    for (Description const& candidate : descriptions) {
      if (candidate.binding && *candidate.binding == binding.name) {
        description = &candidate;
        break;
      }
    }
    if (description == nullptr) return std::unexpected(internal::missing_metadata(binding.name));
    auto const tensor = values.find(description->value);
    assert(tensor != values.end());

    // The binding's host bytes are written in place at the end of the image.
    std::size_t const start = image.size();
    image.resize(start + binding.host_size(), 0);
    std::span<std::uint8_t> const bytes(image.data() + start, binding.host_size());
    std::vector<std::uint8_t> covered(description->shape.elements(), 0);
    if (!description->shards.empty() && binding.slices.empty()) {
      return std::unexpected(internal::missing_slice(binding.name));
    }
    auto const& shards = description->shards;
    SliceIndex const index(binding.slices);
    std::vector<const txu_package::RegionSlice*> slices(shards.size());
    for (std::size_t s = 0; s < shards.size(); ++s) slices[s] = index.find(shards[s].tile, shards[s].address);
    // Shards are written side by side when no two of them write the same bytes.
    ZELVOR_TRY(for_each_shard(pool, shards.size(), disjoint_slices(slices), [&](std::size_t s) -> zelvor::Result<void> {
      if (slices[s] == nullptr) return std::unexpected(internal::missing_slice(binding.name));
      ZELVOR_TRY_ASSIGN(std::vector<ShardElement> elements, shard_elements_of(*description, shards[s]));
      return internal::write_shard(bytes, covered, *slices[s], elements, tensor->second, description->precision,
                                   binding.name);
    }));
    ZELVOR_TRY(internal::check_covered(covered, binding.name));
  }
  return image;
}

// The weight image from the application's weight bindings, then the input image from its input
// bindings; the first error ends the packing.
template <class Description, class ShardElementsOf>
zelvor::Result<PackedImages> pack_inputs(const txu_package::Application& application,
                                         std::span<const Description> descriptions, const ValueMap& values,
                                         ShardElementsOf&& shard_elements_of, zelvor::WorkerPool& pool) {
  PackedImages images;
  ZELVOR_TRY_ASSIGN(auto weights, pack_bindings(std::span<const txu_package::Binding>(application.weights),
                                                descriptions, values, shard_elements_of, pool));
  images.weight_image = std::move(weights);
  ZELVOR_TRY_ASSIGN(auto inputs, pack_bindings(std::span<const txu_package::Binding>(application.inputs), descriptions,
                                               values, shard_elements_of, pool));
  images.input_image = std::move(inputs);
  return images;
}

// Gaussian values for every graph input, in the precision its description records, packed into
// the application's weight and input images.
template <class Description, class ShardElementsOf>
zelvor::Result<PreparedInputs> prepare_inputs(const txu_codegen::graph::ComputeGraph& graph,
                                              const txu_package::Application& application,
                                              std::span<const Description> descriptions,
                                              ShardElementsOf&& shard_elements_of, zelvor::WorkerPool& pool) {
  PreparedInputs prepared;
  for (txu_codegen::graph::GraphInput const& input : graph.inputs()) {
    Description const* description = nullptr;
    for (Description const& candidate : descriptions) {
      if (candidate.value == input.value) {
        description = &candidate;
        break;
      }
    }
    if (description == nullptr) return std::unexpected(internal::missing_metadata(input.name));
    prepared.values.insert_or_assign(input.value, gaussian_input(input, description->precision, pool));
  }
  ZELVOR_TRY_ASSIGN(auto images, pack_inputs(application, descriptions, prepared.values, shard_elements_of, pool));
  prepared.weight_image = std::move(images.weight_image);
  prepared.input_image = std::move(images.input_image);
  return prepared;
}

}  // namespace brakkel::diagnostic
