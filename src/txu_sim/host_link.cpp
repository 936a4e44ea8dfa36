// The host link of the simulated device: performs one host phase for all tiles at packet level.
// Each tile's wrapped host operation is walked word by word (configuration, the synchronizations
// that open and close it, delays and sends); the words its sends read form the tile's outgoing
// host stream: request masks, then packet header pairs and tile-to-host data. Host-to-tile packets
// land in the tile's aperture, tile-to-host data in the host stream space, which is the attached
// host buffers in ascending id, back to back.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "txu_exchange/words.hpp"
#include "txu_sim/execution.hpp"
#include "txu_sim/state.hpp"

namespace txu_sim {

namespace {

constexpr std::uint32_t setzi_r8 = 0x19800000;
constexpr std::uint32_t write_a0 = 0x438080A0;
constexpr std::uint32_t write_a6 = 0x438080A6;
constexpr std::uint32_t sync_requesting = 0x4180000F;
constexpr std::uint32_t sync_target = 0x41800007;
constexpr std::uint32_t sync_sends_end = 0x41800000;
// Slot A0 holds the tile's requester group while an operation is open, then the closed value.
constexpr std::uint32_t requester_open = 0x600;
constexpr std::uint32_t requester_closed = 0x640;
constexpr std::uint32_t requester_mask = 0x3D;
constexpr std::uint32_t aperture_base = 0x50000;
constexpr std::uint32_t aperture_end = 0x58000;
constexpr std::array<std::uint32_t, 3> idle_program = {0x40C00001, 0x41800001, 0x43A00000};

TileFault host_fault(std::uint32_t tile, std::uint32_t exception, std::uint32_t code, std::uint32_t pc,
                     std::string_view what) {
  return {.tile = tile, .exception = exception, .receive_error = code, .pc = pc, .what = what};
}

TileFault configuration(std::uint32_t tile, std::uint32_t pc, std::string_view what) {
  return host_fault(tile, exception::exerr, receive_error::configuration, pc, what);
}

// A word of a tile's outgoing host stream and the send that sent it.
struct StreamWord {
  std::uint32_t value = 0;
  std::uint32_t pc = 0;
};

struct Operation {
  bool requests = false;  // opened by sync 15: the stream starts with two request masks
  std::vector<StreamWord> stream;
  std::optional<TileFault> fault;
};

// Walks the wrapped operation at `address` of `tile` up to its Return.
Operation walk(const State& state, std::uint32_t tile, std::uint32_t address) {
  enum class Stage : std::uint8_t { Prefix, Open, SendsEnded, Closed };
  Operation operation;
  Stage stage = Stage::Prefix;
  std::uint32_t r8 = 0;
  std::optional<std::uint32_t> stream_next;
  std::uint32_t pc = address;
  auto refuse = [&](std::string_view what) {
    operation.fault = host_fault(tile, exception::exconf, receive_error::configuration, pc, what);
    return operation;
  };
  for (;; pc += 4) {
    if (pc % 4 != 0 || !TileSram::contains(pc, 4)) return refuse("host operation outside SRAM");
    const std::uint32_t w = state.sram.read_u32(tile, pc);
    if ((w & 0xFFF00000) == setzi_r8) {
      r8 = w & 0xFFFFF;
    } else if (w == write_a0 && (stage == Stage::Prefix || stage == Stage::Closed)) {
      if (r8 != (requester_open | (tile & requester_mask)) && r8 != requester_closed) {
        operation.fault = configuration(tile, pc, "requester group other than the tile's own");
        return operation;
      }
    } else if (w == write_a6 && (stage == Stage::Prefix || stage == Stage::Open)) {
      // The transfer's configuration: recorded by the device, no effect on the model.
    } else if ((w == sync_requesting || w == sync_target) && stage == Stage::Prefix) {
      operation.requests = w == sync_requesting;
      stage = Stage::Open;
    } else if (w == sync_sends_end && stage == Stage::Open) {
      stage = Stage::SendsEnded;
    } else if (w == sync_target && (stage == Stage::Open || stage == Stage::SendsEnded)) {
      stage = Stage::Closed;
    } else if (txu_exchange::is_delay(w) && (stage == Stage::Open || stage == Stage::SendsEnded)) {
    } else if (w == txu_exchange::return_word) {
      if (stage != Stage::Closed) return refuse("host operation returns before it closes");
      return operation;
    } else if (stage == Stage::Open && (txu_exchange::classify_word(w) == txu_exchange::WordForm::SendExplicit ||
                                        txu_exchange::classify_word(w) == txu_exchange::WordForm::SendOffset)) {
      const std::uint32_t control = txu_exchange::send_control_bits(w);
      const std::uint32_t unit = (control & 4) != 0 ? 8 : 4;
      std::uint32_t words = 0;
      if (txu_exchange::is_send_explicit(w)) {
        stream_next = txu_exchange::send_address_field(w) * unit;
        words = txu_exchange::short_send_words(w);
      } else {
        if (((w >> 3) & 0x7FF) != 0) return refuse("SEND Offset with a nonzero offset field");
        if (!stream_next) return refuse("SEND Offset without a stream to continue");
        words = txu_exchange::offset_send_words(w);
      }
      const std::uint64_t bytes = std::uint64_t{words} * unit;
      if (*stream_next % 4 != 0 || !TileSram::contains(*stream_next, bytes)) {
        operation.fault =
            host_fault(tile, exception::exerr, receive_error::address, pc, "host send reads outside SRAM");
        return operation;
      }
      for (std::uint64_t offset = 0; offset < bytes; offset += 4) {
        operation.stream.push_back({state.sram.read_u32(tile, static_cast<std::uint32_t>(*stream_next + offset)), pc});
      }
      *stream_next += static_cast<std::uint32_t>(bytes);
    } else {
      return refuse("word that may not stand in a host operation");
    }
  }
}

// The host stream space: the attached buffers in ascending id, back to back.
class HostSpace {
 public:
  explicit HostSpace(const KernelState& kernel) {
    std::uint64_t start = 0;
    for (const auto& [id, buffer] : kernel.host_buffers) {
      pieces_.push_back({start, buffer.length, reinterpret_cast<std::uint8_t*>(buffer.address)});
      start += buffer.length;
    }
    end_ = start;
  }

  bool contains(std::uint64_t address, std::uint64_t bytes) const { return address + bytes <= end_; }

  // The range lies inside the space.
  void read(std::uint64_t address, std::span<std::uint8_t> out) const {
    visit(address, out.size(), [&](std::uint8_t* host, std::size_t done, std::size_t length) {
      std::memcpy(out.data() + done, host, length);
    });
  }
  void write(std::uint64_t address, std::span<const std::uint8_t> bytes) const {
    visit(address, bytes.size(), [&](std::uint8_t* host, std::size_t done, std::size_t length) {
      std::memcpy(host, bytes.data() + done, length);
    });
  }

 private:
  struct Piece {
    std::uint64_t start;
    std::uint64_t length;
    std::uint8_t* memory;
  };

  template <class F>
  void visit(std::uint64_t address, std::size_t bytes, F&& f) const {
    std::size_t done = 0;
    for (const Piece& piece : pieces_) {
      if (done == bytes) return;
      const std::uint64_t at = address + done;
      if (at < piece.start || at >= piece.start + piece.length) continue;
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.start + piece.length - at, bytes - done));
      f(piece.memory + (at - piece.start), done, length);
      done += length;
    }
  }

  std::vector<Piece> pieces_;
  std::uint64_t end_ = 0;
};

// One packet a tile's stream asks for.
struct Packet {
  bool to_tile = false;
  std::uint32_t landing = 0;  // host-to-tile: aperture address
  std::uint32_t host_address = 0;
  std::uint32_t bytes = 0;
  std::vector<std::uint8_t> data;  // tile-to-host: the data words' bytes, least significant first
};

struct Requests {
  // Per requester tile, the two request masks of the phase.
  std::map<std::uint32_t, std::array<std::uint32_t, 2>> masks;

  bool requested(std::uint32_t tile) const {
    const auto found = masks.find(tile & requester_mask);
    if (found == masks.end()) return false;
    const std::uint32_t group = 2 * (tile >> 6) + ((tile >> 1) & 1);
    if (group < 24) return (found->second[0] >> group & 1) != 0;
    return (found->second[1] >> ((group + 8) % 32) & 1) != 0;
  }
};

// The packets of one tile's stream after its request masks; stops at the first fault.
std::vector<Packet> packets(std::uint32_t tile, const Operation& operation, const Requests& requests,
                            const HostSpace& host, std::optional<TileFault>& fault) {
  std::vector<Packet> result;
  const std::vector<StreamWord>& stream = operation.stream;
  std::size_t i = operation.requests ? 2 : 0;
  bool sends_to_host = false;
  bool closed = false;
  auto refuse = [&](std::size_t at, std::string_view what) {
    fault = configuration(tile, stream[std::min(at, stream.size() - 1)].pc, what);
    return result;
  };
  while (i < stream.size()) {
    if (closed) return refuse(i, "words after the closing header pair");
    if (i + 1 >= stream.size()) return refuse(i, "packet header pair cut short");
    const std::uint32_t h0 = stream[i].value;
    const std::uint32_t h1 = stream[i + 1].value;
    const bool closing = (h0 & 0xFC000200) == 0xC8000200;
    const bool to_tile = !closing && (h0 & 0xD0000200) == 0xC0000200 && ((h0 >> 26) & 3) != 1 && ((h0 >> 26) & 3) != 2;
    const bool to_host = (h0 & 0xC00003FF) == 0x80000000;
    if (!closing && !to_tile && !to_host) return refuse(i, "word that is no packet header");
    if (((h0 >> 15) & 0x7FF) != (tile & 0x7FF) || (h1 >> 31) != (tile & 1)) {
      return refuse(i, "packet header names another tile");
    }
    if (closing) {
      closed = true;
      i += 2;
      continue;
    }
    if (!requests.requested(tile)) return refuse(i, "host traffic without a request");
    const bool large = ((h0 >> 29) & 1) != 0;
    const std::uint32_t length = h1 & 0xF;
    const std::uint32_t units = (h1 >> 4) & 0x7FFFFFF;
    Packet packet;
    packet.to_tile = to_tile;
    packet.bytes = large ? (length == 0 ? 1024 : length * 64) : length * 4;
    packet.host_address = large ? units * 64 : units * 4;
    if (packet.bytes == 0) return refuse(i, "packet of no bytes");
    if (!host.contains(packet.host_address, packet.bytes)) {
      fault =
          host_fault(tile, exception::exerr, receive_error::address, stream[i].pc, "packet outside every host buffer");
      return result;
    }
    if (to_tile) {
      packet.landing = aperture_base + (h0 & 0x1FF) * 32;
      if (packet.landing + packet.bytes > aperture_end) return refuse(i, "packet outside the aperture");
      i += 2;
    } else {
      sends_to_host = true;
      const std::size_t words = packet.bytes / 4;
      if (i + 2 + words > stream.size()) return refuse(i, "data words do not match the header's length");
      packet.data.resize(packet.bytes);
      for (std::size_t k = 0; k < words; ++k) {
        std::uint32_t word = stream[i + 2 + k].value;
        if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
        std::memcpy(packet.data.data() + 4 * k, &word, 4);
      }
      i += 2 + words;
    }
    result.push_back(std::move(packet));
  }
  if (sends_to_host && !closed)
    return refuse(stream.size() - 1, "tile-to-host program without its closing header pair");
  return result;
}

class PacketHostLink final : public HostLink {
 public:
  PhaseOutcome perform(State& state, std::span<const HostParticipant> participants) override {
    PhaseOutcome outcome;
    // Each tile's operation is walked on its own; the walks only read tile memory.
    std::vector<Operation> operations(participants.size());
    auto walk_tile = [&](std::size_t i) {
      const HostParticipant& participant = participants[i];
      if (participant.part.moves_data) {
        operations[i] = walk(state, participant.tile, participant.part.operation);
      } else if (!is_idle(state, participant)) {
        operations[i].fault = host_fault(participant.tile, exception::exconf, receive_error::configuration,
                                         participant.part.table, "host phase without traffic runs another program");
      }
    };
    for_each_participant(state, participants.size(), walk_tile);
    // Requests first: a packet is serviced when its tile's requester asked for it in this phase.
    Requests requests;
    for (std::size_t i = 0; i < participants.size(); ++i) {
      const Operation& operation = operations[i];
      if (!operation.requests) continue;
      if (operation.stream.size() < 2) {
        if (!operation.fault) {
          operations[i].fault =
              configuration(participants[i].tile, participants[i].part.operation, "request without its masks");
        }
        continue;
      }
      auto& masks = requests.masks[participants[i].tile];
      masks[0] |= operation.stream[0].value;
      masks[1] |= operation.stream[1].value;
    }
    const HostSpace host(state.kernel);
    // Each tile's stream is parsed on its own, against the requests and host space of the phase.
    std::vector<std::vector<Packet>> work(participants.size());
    for_each_participant(state, participants.size(), [&](std::size_t i) {
      if (operations[i].fault) return;
      work[i] = packets(participants[i].tile, operations[i], requests, host, operations[i].fault);
    });
    // Host-to-tile packets see the host memory as it was when the phase began; tile-to-host data
    // lands afterwards, tile by tile.
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < participants.size(); ++i) {
      for (const Packet& packet : work[i]) {
        if (!packet.to_tile) continue;
        bytes.resize(packet.bytes);
        host.read(packet.host_address, bytes);
        state.sram.tile(participants[i].tile).write(packet.landing, bytes);
      }
    }
    for (std::size_t i = 0; i < participants.size(); ++i) {
      for (const Packet& packet : work[i]) {
        if (!packet.to_tile) host.write(packet.host_address, packet.data);
      }
    }
    for (const Operation& operation : operations) {
      if (operation.fault) outcome.faults.push_back(*operation.fault);
    }
    // The streams and packets of a large phase are many allocations: they are released side by side.
    for_each_participant(state, participants.size(), [&](std::size_t i) {
      work[i] = {};
      operations[i] = {};
    });
    return outcome;
  }

 private:
  // Calls `f(i)` for every participant index, on the state's pool when it has one.
  template <class F>
  static void for_each_participant(State& state, std::size_t count, F&& f) {
    if (zelvor::WorkerPool* pool = state.pool(); pool != nullptr && count > 1) {
      pool->parallel_for(count, f);
    } else {
      for (std::size_t i = 0; i < count; ++i) f(i);
    }
  }

  static bool is_idle(const State& state, const HostParticipant& participant) {
    if (participant.part.table % 4 != 0 || !TileSram::contains(participant.part.table, 4 * idle_program.size()))
      return false;
    for (std::uint32_t i = 0; i < idle_program.size(); ++i) {
      if (state.sram.read_u32(participant.tile, participant.part.table + 4 * i) != idle_program[i]) return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<HostLink> packet_host_link() { return std::make_unique<PacketHostLink>(); }

}  // namespace txu_sim
