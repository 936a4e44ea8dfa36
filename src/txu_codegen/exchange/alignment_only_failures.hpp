// Whether the unvalidated greedy pass over a phase, run to its end, and the final check of its
// schedule can fail for nothing but SENDPICP alignment: the rules a transfer breaks on its own
// wherever it is placed, checked per transfer, and a bound on the phase's cycles.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/exchange/receive_configuration.hpp"
#include "txu_exchange/topology.hpp"

namespace zelvor {
class WorkerPool;
}

namespace txu_codegen::exchange {

// When no offset an unvalidated append can place `t` at makes that append, or the final check of
// a schedule holding it, fail for anything but SENDPICP alignment: the cycles from its offset to
// the end of its last row or receive window, which bound how far its append moves the phase's
// horizon on. Nothing when some placement can.
std::optional<std::uint32_t> alignment_only_span(const txu_exchange::Topology& topology, const PendingTransfer& t,
                                                 const ReceiveConfiguration& receive, std::uint16_t tile_count);

// Whether every transfer has an alignment_only_span and the phase's cycles cannot overflow in any
// order of appends: then the unvalidated greedy pass over it appends every transfer, and the final
// check of its schedule either succeeds or fails with "SENDPICP instruction alignment". The
// transfers are checked side by side on `pool`.
bool fails_only_on_alignment(const txu_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
                             const ReceiveConfiguration& receive, std::uint16_t tile_count, zelvor::WorkerPool& pool);

}  // namespace txu_codegen::exchange
