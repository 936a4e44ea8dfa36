// The pending transfers of an exchange phase: each logical exchange resolved against the
// placement into word runs that are contiguous on the source and on every destination, runs
// that continue each other merged again, and the source addresses of every repeat iteration.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <vector>

#include "txu_codegen/exchange/exchange_lowering_error.hpp"
#include "txu_codegen/exchange/pending_transfer.hpp"
#include "txu_codegen/low/graph/block_value.hpp"
#include "txu_codegen/low/graph/logical_exchange.hpp"
#include "txu_codegen/low/low_program.hpp"
#include "txu_codegen/place/placement.hpp"

namespace txu_codegen::exchange {

// The most words one pending transfer moves: the largest count a point-to-point row encodes.
inline constexpr std::uint32_t max_pending_words = 4148;

// Per iterated repeat input: the body argument's block value to the element blocks of every
// iteration, in iteration order.
using RepeatIterations = std::map<low::graph::BlockValueId, std::vector<low::graph::BlockValueId>>;

RepeatIterations repeat_iterations(const low::LowProgram& program);

// The transfers of one logical exchange, in byte order of its source.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    std::span<const low::graph::BlockValue> values, const place::Placement& placement,
    const low::graph::LogicalExchange& exchange);

// Merges each transfer into the one before it when it continues it on the source and on every
// destination and the sum stays within max_pending_words.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers);

// Gives a transfer that reads a repeat body argument one source address per iteration, and every
// transfer its source elements.
std::expected<void, ExchangeLoweringError> attach_repeat_source_addresses(std::vector<PendingTransfer>& transfers,
                                                                          const RepeatIterations& iterations,
                                                                          const place::Placement& placement);

}  // namespace txu_codegen::exchange
