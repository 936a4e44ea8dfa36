// Endpoint traffic lists with saturating, zero-extended accumulation.
#include "txu_codegen/estimate/traffic/exchange_endpoint_traffic.hpp"

#include <algorithm>

#include "txu_codegen/estimate/traffic/conversion_traffic.hpp"
#include "zelvor/debug_format.hpp"
#include "zelvor/integer.hpp"

namespace txu_codegen::estimate::traffic {

// Shared by add_incoming and add_outgoing. The early return keeps a list from growing for an empty
// contribution. Otherwise the list is zero-extended until the index exists, and both amounts are
// added with saturation at the u64 maximum instead of wrapping.
void add_endpoint(std::vector<EndpointCounters>& list, std::uint16_t index, std::uint64_t bytes,
                  std::uint64_t messages) {
  if (bytes == 0 && messages == 0) return;
  // Growing to index + 1 entries makes list[index] valid, and the new entries are
  // value-initialized to {0, 0}.
  if (list.size() <= index) list.resize(static_cast<std::size_t>(index) + 1);
  EndpointCounters& entry = list[index];
  entry.bytes = zelvor::saturating_add(entry.bytes, bytes);
  entry.messages = zelvor::saturating_add(entry.messages, messages);
}

void ExchangeEndpointTraffic::add_incoming(std::uint16_t tile, std::uint64_t bytes, std::uint64_t messages) {
  add_endpoint(incoming, tile, bytes, messages);
}

void ExchangeEndpointTraffic::add_outgoing(std::uint16_t tile_pair, std::uint64_t bytes, std::uint64_t messages) {
  add_endpoint(outgoing, tile_pair, bytes, messages);
}

ExchangeEndpointTraffic ExchangeEndpointTraffic::from_conversion(const ConversionTraffic& traffic) {
  // Aggregate initialization follows member order, so outgoing comes first and incoming second, as
  // in the struct.
  return ExchangeEndpointTraffic{traffic.outgoing, traffic.incoming};
}

// Takes the single largest byte count over every sending pair and every receiving tile together;
// gives 0 when both lists are empty.
std::uint64_t ExchangeEndpointTraffic::maximum_bytes() const {
  std::uint64_t result = 0;
  for (const EndpointCounters& entry : outgoing) result = std::max(result, entry.bytes);
  for (const EndpointCounters& entry : incoming) result = std::max(result, entry.bytes);
  return result;
}

// Same scan for messages; the two maxima can come from different entries.
std::uint64_t ExchangeEndpointTraffic::maximum_messages() const {
  std::uint64_t result = 0;
  for (const EndpointCounters& entry : outgoing) result = std::max(result, entry.messages);
  for (const EndpointCounters& entry : incoming) result = std::max(result, entry.messages);
  return result;
}

void debug_format(std::string& out, const EndpointCounters& counters) {
  zelvor::DebugStruct(out, "EndpointCounters")
      .field("bytes", counters.bytes)
      .field("messages", counters.messages)
      .finish();
}

void debug_format(std::string& out, const ExchangeEndpointTraffic& traffic) {
  zelvor::DebugStruct(out, "ExchangeEndpointTraffic")
      .field("outgoing", traffic.outgoing)
      .field("incoming", traffic.incoming)
      .finish();
}

}  // namespace txu_codegen::estimate::traffic
