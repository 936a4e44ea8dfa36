// Access to the host-visible bindings of an application: sizes, the place of an output binding in
// the run's host output buffer (all output bindings back to back, in list order), distinct tiles,
// 32-bit profile words and input images filled with one binary16 value.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "txu_package/application.hpp"
#include "zelvor/error.hpp"

namespace brakkel {

// The largest slice end (offset + size, saturating); 0 without slices.
std::uint64_t binding_size(const txu_package::Binding& binding);

// The sum of the binding sizes (saturating).
std::uint64_t binding_sizes_total(std::span<const txu_package::Binding> bindings);

struct OutputBinding {
  const txu_package::Binding* binding;
  std::uint64_t offset;  // start in the host output buffer
};

zelvor::Result<OutputBinding> output_binding(std::span<const txu_package::Binding> outputs, std::string_view name);

// The number of distinct tiles of the output binding "output.0".
zelvor::Result<std::uint16_t> binding_tile_count(std::span<const txu_package::Binding> outputs);

// The little-endian 32-bit word of each slice of the named output binding, in slice order.
zelvor::Result<std::vector<std::uint32_t>> binding_u32_values(std::span<const txu_package::Binding> outputs,
                                                              std::span<const std::uint8_t> host_output,
                                                              std::string_view name);

// A host image whose bytes up to `total` include `binding` must fit the input of the host call
// `call` (the largest end of its input slices), so that a damaged package cannot make the driver
// allocate more than the call would take: "binding {} exceeds the input of host call {}".
zelvor::Result<void> check_call_input(const txu_package::Application& application, const txu_package::Binding& binding,
                                      std::uint64_t total, std::string_view call);

// Bytes of the binding's size with `half` repeated, low byte first.
zelvor::Result<std::vector<std::uint8_t>> filled_f16_binding(const txu_package::Binding& binding, std::uint16_t half);

}  // namespace brakkel
