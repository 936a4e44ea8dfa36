// Exchange traffic per endpoint: bytes and messages each sending tile pair sends and each
// receiving tile receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace txu_codegen::estimate::traffic {

struct ConversionTraffic;

// The amounts of one endpoint; both saturate at u64::MAX.
struct EndpointCounters {
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  friend bool operator==(const EndpointCounters&, const EndpointCounters&) = default;
};

void debug_format(std::string& out, const EndpointCounters& counters);

struct ExchangeEndpointTraffic {
  // Indexed by the sending tile pair: the sender's tile number divided by 2.
  std::vector<EndpointCounters> outgoing;
  // Indexed by the receiving tile number.
  std::vector<EndpointCounters> incoming;

  // Both do nothing when both amounts are 0; otherwise they grow the list with zero entries up to
  // the index and add the amounts, saturating. A missing entry counts as zero.
  void add_incoming(std::uint16_t tile, std::uint64_t bytes, std::uint64_t messages);
  void add_outgoing(std::uint16_t tile_pair, std::uint64_t bytes, std::uint64_t messages);

  // A copy of the two endpoint lists of a conversion.
  static ExchangeEndpointTraffic from_conversion(const ConversionTraffic& traffic);

  // The largest byte and the largest message count over the entries of both lists.
  std::uint64_t maximum_bytes() const;
  std::uint64_t maximum_messages() const;

  friend bool operator==(const ExchangeEndpointTraffic&, const ExchangeEndpointTraffic&) = default;
};

void debug_format(std::string& out, const ExchangeEndpointTraffic& traffic);

// Adds to entry `index` of an endpoint list as `ExchangeEndpointTraffic::add_incoming` does.
void add_endpoint(std::vector<EndpointCounters>& list, std::uint16_t index, std::uint64_t bytes,
                  std::uint64_t messages);

}  // namespace txu_codegen::estimate::traffic
