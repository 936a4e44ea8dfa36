// T1472 map, topology construction and the exchange timing model.
#include "txu_exchange/topology.hpp"
#include "zelvor/try.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <utility>

namespace txu_exchange {
namespace {

struct IdFields {
  std::int32_t c;  // column parity
  std::int32_t p;  // tile of the physical pair
  std::int32_t g;  // column-pair index 0..15
  std::int32_t h;  // half of the chip
  std::int32_t q;  // column-pair index within the half
  std::int32_t w;  // row
};

// g spans bits 2..5, so it equals q + 8*h; w takes bits 6..10 and any higher bits are ignored.
constexpr IdFields fields(std::uint16_t id) {
  return IdFields{
      .c = id & 1,
      .p = (id >> 1) & 1,
      .g = (id >> 2) & 0xF,
      .h = (id >> 5) & 1,
      .q = (id >> 2) & 7,
      .w = (id >> 6) & 0x1F,
  };
}

// Mirrors 0..15 onto 0..7: 3 stays 3, 12 becomes 3, 15 becomes 0.
constexpr std::int32_t fold(std::int32_t v) { return v < 8 ? v : 15 - v; }

constexpr std::int32_t base(const IdFields& r) {
  if (r.p == 0) return r.h == r.c ? 1 : 5;
  return r.h == r.c ? 2 : 4;
}

// Its sign picks the direction and its magnitude feeds time_to_mux; for sender 0 and receiver 1409
// it is 5, for the reverse pair -5.
constexpr std::int32_t crossing(const IdFields& s, const IdFields& r) {
  return base(r) + 6 * (fold(r.g) - fold(s.g) - (s.c ^ s.h));
}

constexpr std::size_t t1472_tiles = 1472;
constexpr std::uint32_t t1472_rows = 23;

}  // namespace

std::int32_t time_to_mux(std::uint16_t sender, std::uint16_t receiver) {
  IdFields const s = fields(sender);
  IdFields const r = fields(receiver);
  std::int32_t const x = crossing(s, r);
  // Example, sender 0 to receiver 2: x is 2, j is 1 and every other term is 0, giving 2 + 1 - 31 =
  // -28.
  std::int32_t const j = s.h == r.h ? s.q + 1 : 16 - s.q;
  return std::abs(x) + 4 * (fold(s.g) - fold(r.g)) + 2 * (s.w - r.w) + 8 * s.h - r.g + j - 31;
}

std::uint8_t direction(std::uint16_t sender, std::uint16_t receiver) {
  return crossing(fields(sender), fields(receiver)) > 0 ? 1 : 2;
}

// Callers must pass a non-empty, duplicate-free list, since max_element on an empty one is
// dereferenced. The inverse map spans 0..largest, leaving no_tile gaps for absent identifiers.
Topology Topology::from_unique(std::vector<std::uint16_t> physical_ids) {
  auto data = std::make_shared<Data>();
  std::uint16_t const largest = *std::ranges::max_element(physical_ids);
  data->logical.assign(static_cast<std::size_t>(largest) + 1, no_tile);
  for (std::size_t i = 0; i < physical_ids.size(); ++i) {
    data->logical[physical_ids[i]] = static_cast<std::uint32_t>(i);
  }
  data->physical = std::move(physical_ids);
  return Topology(std::move(data));
}

Topology Topology::t1472() {
  std::vector<std::uint16_t> ids(t1472_tiles);
  for (std::uint32_t i = 0; i < t1472_tiles; ++i) {
    std::uint32_t const k = i / 2;
    std::uint32_t const column = k / t1472_rows;
    std::uint32_t row = k % t1472_rows;
    // Pairs run down even columns and up odd ones. Logical 46: k is 23, column 1, row 0 reversed
    // to 22, giving 22*64 + 1 = 1409.
    if (column % 2 == 1) row = t1472_rows - 1 - row;
    ids[i] = static_cast<std::uint16_t>(row * 64 + (column / 2) * 4 + (i % 2) * 2 + (column % 2));
  }
  return from_unique(std::move(ids));
}

std::expected<Topology, ExchangeError> Topology::create(std::vector<std::uint16_t> physical_ids) {
  // Duplicates are found on a sorted copy so that the caller's order, which becomes the logical
  // order, is kept.
  if (physical_ids.empty()) return std::unexpected(ExchangeError::ReceiverSet{});
  std::vector<std::uint16_t> sorted = physical_ids;
  std::ranges::sort(sorted);
  if (std::ranges::adjacent_find(sorted) != sorted.end()) return std::unexpected(ExchangeError::ReceiverSet{});
  return from_unique(std::move(physical_ids));
}

std::expected<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= data_->physical.size()) return std::unexpected(ExchangeError::Tile{logical});
  return data_->physical[logical];
}

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t logical) const {
  if (logical >= data_->physical.size()) return std::unexpected(ExchangeError::Tile{logical});
  std::uint16_t const partner = pair_partner_id(data_->physical[logical]);
  // Both failures report the queried tile, not the partner; the size check covers partners above
  // the largest identifier.
  if (partner >= data_->logical.size() || data_->logical[partner] == no_tile) {
    return std::unexpected(ExchangeError::Tile{logical});
  }
  // Identifiers are u16 and unique, so a topology holds at most 65,536 tiles.
  assert(data_->logical[partner] <= 0xFFFF && "logical tile count fits u16");
  return static_cast<std::uint16_t>(data_->logical[partner]);
}

std::expected<bool, ExchangeError> Topology::paired_receiver_is_early(std::uint16_t receiver,
                                                                      std::uint16_t sender) const {
  // The receiver resolves first, so it is the reported tile when both are out of range; the
  // partner is timed by its raw identifier and need not belong to this topology.
  ZELVOR_TRY_ASSIGN(auto const r, physical(receiver));
  ZELVOR_TRY_ASSIGN(auto const s, physical(sender));
  return time_to_mux(s, r) < time_to_mux(s, pair_partner_id(r));
}

}  // namespace txu_exchange
