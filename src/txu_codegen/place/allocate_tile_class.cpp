// Allocation requests of one tile and class and their service by an arena.
#include "txu_codegen/place/allocate_tile_class.hpp"

#include <algorithm>

#include "zelvor/debug_format.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_codegen::place {
namespace {

constexpr std::string_view log_target = "txu_codegen::place";

using low::graph::BlockValueId;

// A group takes its class from its first member's tensor layout; callers never check the other
// members.
mid::layout::MemoryClass class_of(const low::graph::BlockValue& value) {
  return value.tensor.format.layout.memory_class;
}

// The alignment of a group's requirement, raised to whole memory elements when it needs them.
std::uint32_t group_alignment(const PlacementTables& tables, std::uint32_t root) {
  const Requirement& requirement = tables.requirements[root];
  std::uint32_t alignment = requirement.alignment;
  // Example: a requirement of alignment 64 with whole_elements on a standard-class value gives
  // 0x4000.
  if (requirement.whole_elements) {
    alignment = std::max(alignment, memory_element_bytes(class_of(tables.value(tables.group(root).front()))));
  }
  return alignment;
}

}  // namespace

std::expected<std::uint32_t, PlacementError> allocation_bytes(std::span<const low::graph::BlockValue> values,
                                                              std::span<const BlockValueId> members,
                                                              const Requirement& requirement) {
  // An empty group has no first member to size or classify, so it is reported as Overflow.
  if (members.empty()) return std::unexpected(PlacementError::Overflow{});
  std::uint32_t size = 0;
  for (BlockValueId const id : members) {
    const low::graph::BlockValue& value = values[id.index];
    // Element count is the product of each extent's stored length (physical_end - start); a value
    // with no extents counts as one element.
    std::uint64_t elements = 1;
    for (const mid::layout::ShardExtent& extent : value.extents) {
      std::uint64_t const stored = extent.physical_end - extent.start;
      if (__builtin_mul_overflow(elements, stored, &elements)) {
        return std::unexpected(PlacementError::Storage{storage::StorageError::Overflow{}});
      }
    }
    std::uint64_t bytes = 0;
    // The byte size must fit in 32 bits because requests, offsets and addresses are all 32-bit.
    if (__builtin_mul_overflow(elements, std::uint64_t{value.tensor.format.precision.element_size()}, &bytes) ||
        bytes > 0xFFFFFFFFu) {
      return std::unexpected(PlacementError::Storage{storage::StorageError::Overflow{}});
    }
    std::uint32_t with_tail = 0;
    // Adding the tail bytes can overflow separately; this case reports a placement Overflow rather
    // than a storage one.
    if (__builtin_add_overflow(static_cast<std::uint32_t>(bytes), requirement.tail_bytes, &with_tail)) {
      return std::unexpected(PlacementError::Overflow{});
    }
    // All members share one allocation, so the group takes the largest member's size, not the sum.
    size = std::max(size, with_tail);
  }
  if (requirement.whole_elements) {
    std::uint64_t const element = memory_element_bytes(class_of(values[members.front().index]));
    // Rounds up to a whole number of elements. Example: 0x4001 bytes of standard class becomes
    // 0x8000; a size of 0 stays 0.
    std::uint64_t const rounded = (std::uint64_t{size} + element - 1) / element * element;
    if (rounded > 0xFFFFFFFFu) return std::unexpected(PlacementError::Overflow{});
    size = static_cast<std::uint32_t>(rounded);
  }
  return size;
}

std::expected<std::vector<AllocationRequest>, PlacementError> tile_class_requests(
    const PlacementTables& tables, std::uint16_t tile, mid::layout::MemoryClass memory_class,
    std::span<const std::uint32_t> iterated_roots) {
  std::span<const low::graph::BlockValue> const values = tables.program->graph->values;
  std::vector<AllocationRequest> requests;

  // Iterated groups first, in list order.
  if (tile < tables.tile_iterated.size()) {
    // tile_iterated holds indices into tables.iterated; tiles beyond its end have no iterated
    // groups.
    for (std::size_t const index : tables.tile_iterated[tile]) {
      const IteratedGroup& group = tables.iterated[index];
      if (class_of(tables.value(group.blocks.front())) != memory_class) continue;
      AllocationRequest request;
      request.alignment = group.alignment;
      // The slab's alignment is the largest of the group's own alignment and each member root's
      // group alignment.
      for (BlockValueId const block : group.blocks) {
        request.alignment = std::max(request.alignment, group_alignment(tables, tables.roots[block.index]));
      }
      // Each block's alias group must fit inside one stride slot; a larger one fails with
      // IteratedStride.
      for (BlockValueId const block : group.blocks) {
        std::uint32_t const root = tables.roots[block.index];
        ZELVOR_TRY_ASSIGN(auto const size, allocation_bytes(values, tables.group(root), tables.requirements[root]));
        if (size > group.stride) return std::unexpected(PlacementError::IteratedStride{});
      }
      std::uint64_t const count = group.blocks.size();
      // Example: stride 0x100 with 3 blocks requests 0x300 bytes and places the blocks at offsets
      // 0, 0x100 and 0x200.
      std::uint64_t const bytes = std::uint64_t{group.stride} * count;
      if (count > 0xFFFFFFFFu || bytes > 0xFFFFFFFFu) return std::unexpected(PlacementError::Overflow{});
      request.bytes = static_cast<std::uint32_t>(bytes);
      for (std::size_t i = 0; i < group.blocks.size(); ++i) {
        std::uint32_t const root = tables.roots[group.blocks[i].index];
        request.members.emplace_back(root, static_cast<std::uint32_t>(std::uint64_t{group.stride} * i));
        // The slab's lifetime is the merge of every member's, so it stays allocated while any
        // block is live.
        request.lifetime.merge(tables.lifetimes[root]);
      }
      requests.push_back(std::move(request));
    }
  }

  // Plain groups, by root.
  if (tile < tables.tile_roots.size()) {
    for (std::uint32_t const root : tables.tile_roots[tile]) {
      if (class_of(tables.value(tables.group(root).front())) != memory_class) continue;
      // binary_search needs `iterated_roots` sorted; roots found there were already placed with
      // their iterated group above.
      if (std::ranges::binary_search(iterated_roots, root)) continue;
      // Groups without a present lifetime get no request and so no address.
      if (!tables.lifetimes[root].present) continue;
      AllocationRequest request;
      ZELVOR_TRY_ASSIGN(auto const size, allocation_bytes(values, tables.group(root), tables.requirements[root]));
      request.bytes = size;
      // Plain groups are aligned to at least 4 bytes.
      request.alignment = std::max(group_alignment(tables, root), 4u);
      request.members.emplace_back(root, 0);
      request.lifetime = tables.lifetimes[root];
      requests.push_back(std::move(request));
    }
  }

  // Ascending first position lets allocate_tile_class release, before each request, everything
  // that ended earlier. Stability keeps iterated-then-root order among requests with equal (first,
  // last).
  std::ranges::stable_sort(requests, [](const AllocationRequest& a, const AllocationRequest& b) {
    return std::pair{a.lifetime.first, a.lifetime.last} < std::pair{b.lifetime.first, b.lifetime.last};
  });
  return requests;
}

std::expected<void, PlacementError> record_addresses(const PlacementTables& tables, const AllocationRequest& request,
                                                     std::uint32_t start,
                                                     std::vector<std::pair<BlockValueId, std::uint32_t>>& addresses) {
  // Every value in a member root's alias group gets the same address: the start plus that root's
  // offset.
  for (const auto& [root, offset] : request.members) {
    std::uint32_t address = 0;
    // On overflow, addresses already appended for earlier members stay in `addresses`.
    if (__builtin_add_overflow(start, offset, &address)) return std::unexpected(PlacementError::Overflow{});
    for (BlockValueId const member : tables.group(root)) addresses.emplace_back(member, address);
  }
  return {};
}

std::expected<void, PlacementError> allocate_tile_class(const PlacementTables& tables, std::uint16_t tile,
                                                        mid::layout::MemoryClass memory_class,
                                                        std::span<const std::uint32_t> iterated_roots, Arena& arena,
                                                        std::vector<std::pair<BlockValueId, std::uint32_t>>& addresses,
                                                        bool report_failure) {
  ZELVOR_TRY_ASSIGN(auto const requests, tile_class_requests(tables, tile, memory_class, iterated_roots));
  for (const AllocationRequest& request : requests) {
    // Releasing before each request frees allocations whose last position lies strictly before
    // this request's first. So lifetimes [1,3] and [4,6] can share bytes, but [1,4] and [4,6]
    // cannot.
    arena.release_before(request.lifetime.first);
    auto const placed = arena.allocate(request.alignment, request.bytes, request.lifetime.last);
    // Without report_failure the same OutOfMemory error returns silently, with no event.
    if (!placed && !report_failure)
      return std::unexpected(
          PlacementError::OutOfMemory{.tile = tile, .memory_class = memory_class, .bytes = request.bytes});
    if (!placed) {
      // The event records the arena's free list and active allocations at the moment of failure,
      // and the tensor of the request's first member.
      ZELVOR_EVENT(zelvor::log::Level::Error, log_target, "tile allocation does not fit", {"tile", tile},
                   {"class", zelvor::debug_string(memory_class)}, {"bytes", request.bytes},
                   {"alignment", request.alignment}, {"first", request.lifetime.first}, {"last", request.lifetime.last},
                   {"free", zelvor::debug_string(arena.free())}, {"active", zelvor::debug_string(arena.active())},
                   {"tensor_type",
                    zelvor::debug_string(tables.value(tables.group(request.members.front().first).front()).tensor)});
      return std::unexpected(
          PlacementError::OutOfMemory{.tile = tile, .memory_class = memory_class, .bytes = request.bytes});
    }
    // placed->first is the aligned start chosen by the arena.
    ZELVOR_TRY(record_addresses(tables, request, placed->first, addresses));
  }
  return {};
}

}  // namespace txu_codegen::place
