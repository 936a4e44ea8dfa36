// Host transfer planning: cuts the host bindings' shard slices into pieces of at most 4096 bytes,
// groups them into host phases in which every tile moves at most one piece through its own staging
// page, and plans the package's host exchange and every tile's host program.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "txu_codegen/host/data_arena.hpp"
#include "txu_codegen/host/transfer.hpp"
#include "txu_codegen/host_program.hpp"
#include "txu_codegen/package/package_build_error.hpp"
#include "txu_package/application.hpp"

namespace txu_codegen::host {

struct HostPackagePlan {
  std::vector<HostProgram> host_programs;                   // by physical tile
  std::vector<std::vector<txu_package::Segment>> segments;  // by physical tile
  txu_package::HostExchange host_exchange;
  std::uint32_t host_program_end = 0;      // the end of the highest tile's host programs, at least the base
  std::uint32_t host_staging_address = 0;  // where host-to-tile pieces arrive; 0 without bindings
  friend bool operator==(const HostPackagePlan&, const HostPackagePlan&) = default;
};

// The phases of one call direction, their host slices (phase order, then tile order) and the
// number of slices up to and including each phase.
struct Batches {
  std::vector<Phase> phases;
  std::vector<txu_package::HostSlice> slices;
  std::vector<std::uint32_t> batch_ends;
  friend bool operator==(const Batches&, const Batches&) = default;
};

// The pieces of `bindings`, laid back to back in the call's bytes from `offset`, which advances
// past them.
std::expected<std::vector<PendingTransfer>, package::PackageBuildError> collect(
    std::span<const txu_package::Binding> bindings, Direction direction, std::uint64_t& offset);

// Moves every tile's pieces, in order, one per phase; `ranks` gives each tile's staging page.
std::expected<Batches, package::PackageBuildError> batch(std::vector<PendingTransfer> pieces,
                                                         const std::map<std::uint16_t, std::uint32_t>& ranks);

// `ranges` holds every physical tile's free data ranges, one list per tile.
std::expected<HostPackagePlan, package::PackageBuildError> plan(std::span<const txu_package::Binding> weights,
                                                                std::span<const txu_package::Binding> inputs,
                                                                std::span<const txu_package::Binding> outputs,
                                                                std::uint16_t tile_count, std::uint32_t base,
                                                                std::span<const std::vector<AddressRange>> ranges);

}  // namespace txu_codegen::host
