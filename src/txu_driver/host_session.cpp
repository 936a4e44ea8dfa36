// Host session: arena layout, attach and detach orders, the start handshakes, streamed host-call
// steps and the collection of outputs.
#include "txu_driver/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "txu_driver/internal/fence.hpp"
#include "txu_driver/registers.hpp"
#include "txu_driver/requests.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_driver {

namespace {

constexpr std::string_view target = "txu_driver";
// The limit applies to each single wait on the exchange mark, not to a whole call.
constexpr std::chrono::seconds mark_limit(10);

void fence() { internal::full_memory_fence(); }

// Whether [offset, offset + length) lies inside [0, size), without overflow.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Comparing offset to size first keeps size − offset from underflowing. Offset 8, length 8 and
  // size 16 give true; offset 17 returns false before the subtraction.
  return offset <= size && length <= size - offset;
}

// The arena bytes of a slice of a page: checked against the page and the arena.
DriverResult<std::uint64_t> slice_arena_offset(std::size_t arena_size, const HostPageRange& page,
                                               const txu_package::HostSlice& slice) {
  // Because the page lies inside the arena and the slice inside the page, the returned sum cannot
  // overflow and the slice's bytes lie inside the arena.
  if (!inside(page.offset, page.length, arena_size) || !inside(slice.page_offset, slice.length, page.length)) {
    return std::unexpected(DriverError::Invalid{fmt::format("host slice of page {} lies outside it", slice.page)});
  }
  return page.offset + slice.page_offset;
}

DriverResult<> check_buffer_range(const txu_package::HostSlice& slice, std::size_t buffer_size) {
  if (!inside(slice.buffer_offset, slice.length, buffer_size)) {
    return std::unexpected(
        DriverError::Invalid{fmt::format("host slice of page {} lies outside the call's bytes", slice.page)});
  }
  return {};
}

// The result is the highest end of the slices' buffer ranges, and gaps are allowed: slices {0,16}
// and {32,8} give 40. An overflowing end saturates to UINT64_MAX, so later size checks fail
// instead of wrapping.
std::uint64_t call_bytes(std::span<const txu_package::HostSlice> slices) {
  std::uint64_t end = 0;
  for (const txu_package::HostSlice& slice : slices) {
    std::uint64_t slice_end = 0;
    if (__builtin_add_overflow(slice.buffer_offset, slice.length, &slice_end)) slice_end = UINT64_MAX;
    end = std::max(end, slice_end);
  }
  return end;
}

// Each page starts at the first multiple of page_size at or after the previous page's end. With
// page_size 4096 and pages of 100 and 5000 bytes, the offsets are 0 and 4096 and the end is 9096.
// A duplicate id overwrites the earlier entry but still takes space.
DriverResult<HostPageMap> lay_out(const std::vector<txu_package::HostPage>& pages, std::uint64_t page_size,
                                  std::uint64_t* arena_bytes) {
  HostPageMap map;
  std::uint64_t end = 0;
  for (const txu_package::HostPage& page : pages) {
    std::uint64_t offset = 0;
    std::uint64_t page_end = 0;
    // Both the rounding step and the page's end are checked for overflow, which ends the layout
    // with Invalid.
    if (__builtin_add_overflow(end, page_size - 1, &offset) ||
        __builtin_add_overflow(offset / page_size * page_size, page.size, &page_end)) {
      return std::unexpected(DriverError::Invalid{"host page arena is too large"});
    }
    offset = offset / page_size * page_size;
    map[page.id] = HostPageRange{.offset = offset, .length = page.size};
    end = page_end;
  }
  *arena_bytes = end == 0 ? 1 : end;
  return map;
}

}  // namespace

DriverResult<HostSession> HostSession::create(const Device& device, txu_package::HostExchange exchange) {
  // If sysconf fails it returns −1, which the page-size check below rejects.
  return create_with_page_size(device, std::move(exchange), ::sysconf(_SC_PAGESIZE));
}

DriverResult<HostSession> HostSession::create_with_page_size(const Device& device, txu_package::HostExchange exchange,
                                                             std::int64_t page_size) {
  // x & (x − 1) is zero only for powers of two: 4096 passes and 3000 is refused. Checking positive
  // first keeps page_size − 1 in lay_out from being zero-based nonsense.
  if (page_size <= 0 || (page_size & (page_size - 1)) != 0) {
    return std::unexpected(DriverError::Invalid{"invalid host page size"});
  }
  std::uint64_t arena_bytes = 0;
  ZELVOR_TRY_ASSIGN(auto pages, lay_out(exchange.pages, static_cast<std::uint64_t>(page_size), &arena_bytes));
  // This can only trigger where size_t is narrower than 64 bits.
  if (arena_bytes > SIZE_MAX) return std::unexpected(DriverError::Invalid{"host page arena is too large"});
  ZELVOR_TRY_ASSIGN(auto arena, HostBuffer::create(static_cast<std::size_t>(arena_bytes)));
  // A fresh anonymous mapping is already zero-filled.
  return HostSession(device, std::move(exchange), std::move(arena), std::move(pages));
}

HostSession::~HostSession() { detach_attached(); }

void HostSession::detach_attached() {
  // Pages are detached in the reverse of their attach order, with failures ignored. Clearing the
  // list afterwards makes a second call do nothing.
  for (auto id = attached_.rbegin(); id != attached_.rend(); ++id) {
    (void)device_->request(requests::detach_host_buffer, *id, "detach host buffer");
  }
  attached_.clear();
}

// The order is: the setup store, loader mark 1 with a read-back, a wait on the exchange mark,
// attaching the pages, an acknowledge, and a second wait. Any failure returns at once, and any
// pages already attached stay listed for the destructor.
DriverResult<> HostSession::start() {
  const Device& device = *device_;
  zelvor::log::event(zelvor::log::Level::Info, target, "starting host exchange session",
                     {{"startup_mark", exchange_.startup_mark}});
  ZELVOR_TRY(device.write_config(registers::host_buffer_setup, registers::host_buffer_setup_value));
  ZELVOR_TRY(device.write_config(registers::loader_mark, 1));
  (void)device.read_config(registers::loader_mark);
  ZELVOR_TRY(device.wait_mark(registers::exchange_mark, 0, mark_limit));
  ZELVOR_TRY(attach());
  acknowledge_device();
  ZELVOR_TRY(device.wait_mark(registers::exchange_mark, 0, mark_limit));
  zelvor::log::event(zelvor::log::Level::Info, target, "host exchange session started");
  return {};
}

DriverResult<> HostSession::attach() {
  const Device& device = *device_;
  zelvor::log::event(zelvor::log::Level::Info, target, "attaching host exchange pages",
                     {{"pages", exchange_.required_pages.size()}});
  // The kernel-side buffers are cleared before any page is attached; if this fails, nothing is
  // attached.
  ZELVOR_TRY(device.request(requests::detach_all_host_buffers, 0, "detach all host buffers"));
  for (const std::uint32_t id : exchange_.required_pages) {
    const auto page = pages_.find(id);
    // A missing page returns without detaching. Pages attached so far stay in attached_ until the
    // destructor or a later failed attach releases them.
    if (page == pages_.end()) return std::unexpected(DriverError::Invalid{fmt::format("missing host page {}", id)});
    ZELVOR_TRY(device.write_config(registers::host_buffer_setup, registers::host_buffer_setup_value));
    const HostPageRange& range = page->second;
    std::span<std::uint8_t> bytes;
    // A range outside the arena leaves bytes empty, and attach_buffer then refuses it as an empty
    // host buffer without issuing a request.
    if (inside(range.offset, range.length, arena_.size())) bytes = arena_.bytes().subspan(range.offset, range.length);
    if (auto attached = device.attach_buffer(id, bytes); !attached) {
      // A refused attach detaches every page this session attached before returning the error.
      detach_attached();
      return attached;
    }
    attached_.push_back(id);
  }
  return {};
}

DriverResult<> HostSession::write_command(const txu_package::HostCall& call) {
  const auto page = pages_.find(exchange_.command_page);
  if (page == pages_.end()) return std::unexpected(DriverError::Invalid{"missing command page"});
  const HostPageRange& range = page->second;
  if (!inside(range.offset, range.length, arena_.size()) || !inside(exchange_.command_offset, 4, range.length)) {
    return std::unexpected(DriverError::Invalid{"command word lies outside the command page"});
  }
  std::uint8_t* word = arena_.data() + range.offset + exchange_.command_offset;
  // The command is stored little-endian whatever the host order: 0x12345678 becomes the bytes 78
  // 56 34 12. The fence follows so the word is ordered before the later mark stores.
  for (int i = 0; i < 4; ++i) word[i] = static_cast<std::uint8_t>(call.command >> (8 * i));
  fence();
  return {};
}

// Sets the exchange mark to 1 and reads it back; both results are discarded.
void HostSession::acknowledge_device() const {
  (void)device_->write_config(registers::exchange_mark, 1);
  (void)device_->read_config(registers::exchange_mark);
}

DriverResult<txu_package::HostCall> HostSession::invoke_streaming_deferred(std::string_view name,
                                                                           std::span<const std::uint8_t> input) {
  return invoke_streaming_deferred_with_poll(name, input, [](const Device&) -> DriverResult<> { return {}; });
}

DriverResult<txu_package::HostCall> HostSession::invoke_streaming_deferred_with_poll(
    std::string_view name, std::span<const std::uint8_t> input, const PollCallback& poll) {
  const Device& device = *device_;
  // The call requires a fully successful attach. After a detach, attached_ is empty, so calls are
  // refused until attach succeeds again.
  if (attached_.size() != exchange_.required_pages.size()) {
    return std::unexpected(DriverError::Invalid{"host session not attached"});
  }
  const auto found = std::find_if(exchange_.calls.begin(), exchange_.calls.end(),
                                  [&](const txu_package::HostCall& call) { return call.name == name; });
  if (found == exchange_.calls.end())
    return std::unexpected(DriverError::Invalid{fmt::format("unknown host call {}", name)});
  // The call is copied, so the returned value does not depend on exchange_ afterwards.
  txu_package::HostCall call = *found;

  const std::uint64_t input_bytes = call_bytes(call.inputs);
  // The input must be exactly as long as the highest slice end, not merely long enough.
  if (input.size() != input_bytes) {
    return std::unexpected(DriverError::Invalid{fmt::format("{} expects {} bytes", call.name, input_bytes)});
  }
  const auto input_batches = host_batch_ranges(call.input_batch_ends);
  const auto output_batches = host_batch_ranges(call.output_batch_ends);
  // Each batch takes two steps, plus one pair between the inputs and the outputs: 2 input batches
  // and 1 output batch allow 8 steps.
  const std::uint64_t step_limit = 2 * (std::uint64_t{input_batches.size()} + output_batches.size() + 1);
  if (call.phases > step_limit) {
    return std::unexpected(DriverError::Invalid{
        fmt::format("host call {} has {} steps, but its batches take at most {}", call.name, call.phases, step_limit)});
  }
  const std::uint64_t output_bytes = call_bytes(call.outputs);
  if (output_bytes > SIZE_MAX)
    return std::unexpected(DriverError::Invalid{fmt::format("{} output is too large", call.name)});

  // Replaces any earlier uncollected output, which is then lost.
  pending_ =
      PendingOutput{.bytes = std::vector<std::uint8_t>(static_cast<std::size_t>(output_bytes), 0), .captured = 0};
  ZELVOR_TRY(write_command(call));
  zelvor::log::event(zelvor::log::Level::Info, target, "invoking streaming host exchange call",
                     {{"call", call.name}, {"command", call.command}, {"phases", call.phases}});

  const std::size_t inputs = input_batches.size();
  // Even step k handles batch k/2: input batches first, nothing at index inputs, then output
  // batches. With 2 inputs and 1 output, steps 0 and 2 copy inputs, step 4 moves no data and step
  // 6 captures the output. Odd steps only do the handshake. A failed first wait is returned as it
  // is, while a failed second wait becomes a Timeout naming the step.
  for (std::uint32_t k = 0; k < call.phases; ++k) {
    ZELVOR_TRY(device.wait_mark_with(registers::exchange_mark, 0, mark_limit, poll));
    if (k % 2 == 0) {
      const std::size_t b = k / 2;
      if (b < inputs) {
        for (std::size_t i = input_batches[b].first; i < input_batches[b].second; ++i) {
          ZELVOR_TRY(copy_input_slice(arena_.bytes(), pages_, call.inputs[i], input));
        }
      } else if (b > inputs) {
        const auto& batch = output_batches[b - inputs - 1];
        for (std::size_t i = batch.first; i < batch.second; ++i) {
          ZELVOR_TRY(capture_output_slice(arena_.bytes(), pages_, call.outputs[i], *pending_));
        }
      }
      fence();
    }
    acknowledge_device();
    if (auto done = device.wait_mark_with(registers::exchange_mark, 0, mark_limit, poll); !done) {
      return std::unexpected(DriverError::Timeout{
          fmt::format("host call {} phase {}/{}: {}", call.name, k, call.phases, done.error().message())});
    }
  }
  return call;
}

// Taking pending_ out means a second collect reads the arena afresh. Batches cover consecutive
// indices starting at 0, so resuming from `captured` skips exactly the outputs that the steps
// already took. The `call` passed in, not the stored one, decides the slices.
DriverResult<std::vector<std::uint8_t>> HostSession::collect(const txu_package::HostCall& call) {
  std::optional<PendingOutput> pending = std::exchange(pending_, std::nullopt);
  if (pending) {
    for (std::size_t i = pending->captured; i < call.outputs.size(); ++i) {
      ZELVOR_TRY(capture_output_slice(arena_.bytes(), pages_, call.outputs[i], *pending));
    }
    return std::move(pending->bytes);
  }
  const std::uint64_t output_bytes = call_bytes(call.outputs);
  if (output_bytes > SIZE_MAX)
    return std::unexpected(DriverError::Invalid{fmt::format("{} output is too large", call.name)});
  PendingOutput fresh{.bytes = std::vector<std::uint8_t>(static_cast<std::size_t>(output_bytes), 0), .captured = 0};
  fence();
  for (const txu_package::HostSlice& slice : call.outputs) {
    ZELVOR_TRY(capture_output_slice(arena_.bytes(), pages_, slice, fresh));
  }
  return std::move(fresh.bytes);
}

// All checks run before the copy, so any failure leaves the arena unchanged.
DriverResult<> copy_input_slice(std::span<std::uint8_t> arena, const HostPageMap& pages,
                                const txu_package::HostSlice& slice, std::span<const std::uint8_t> input) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) return std::unexpected(DriverError::Invalid{"missing input page"});
  ZELVOR_TRY_ASSIGN(auto at, slice_arena_offset(arena.size(), page->second, slice));
  ZELVOR_TRY(check_buffer_range(slice, input.size()));
  std::memcpy(arena.data() + at, input.data() + slice.buffer_offset, slice.length);
  return {};
}

DriverResult<> capture_output_slice(std::span<const std::uint8_t> arena, const HostPageMap& pages,
                                    const txu_package::HostSlice& slice, PendingOutput& output) {
  const auto page = pages.find(slice.page);
  if (page == pages.end()) return std::unexpected(DriverError::Invalid{"missing output page"});
  ZELVOR_TRY_ASSIGN(auto at, slice_arena_offset(arena.size(), page->second, slice));
  ZELVOR_TRY(check_buffer_range(slice, output.bytes.size()));
  // The fence is placed before the arena is read. `captured` counts the slices taken so far, which
  // collect then uses as its resume point.
  fence();
  std::memcpy(output.bytes.data() + slice.buffer_offset, arena.data() + at, slice.length);
  output.captured += 1;
  return {};
}

// The ends are cumulative exclusive indices: {2, 5} gives [0,2) and [2,5).
std::vector<std::pair<std::size_t, std::size_t>> host_batch_ranges(std::span<const std::uint32_t> ends) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(ends.size());
  std::size_t begin = 0;
  for (const std::uint32_t end : ends) {
    ranges.emplace_back(begin, end);
    begin = end;
  }
  return ranges;
}

}  // namespace txu_driver
