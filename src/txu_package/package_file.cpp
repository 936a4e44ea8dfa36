// The application package file: writing, reading and header checks of the package message.
#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include "txu_package/application.capnp.h"
#include "txu_package/application.hpp"
#include "txu_package/internal/codec.hpp"
#include "txu_package/internal/message_io.hpp"
#include "zelvor/log.hpp"
#include "zelvor/try.hpp"

namespace txu_package {

namespace {

namespace schema = application_capnp;
using internal::decode_text;
using internal::encode_text;
using internal::FormatFailure;
using zelvor::log::Level;

// Target name on every event this file emits; the round-trip test expects it on all four events of
// a write followed by a read.
constexpr const char* log_target = "txu_package";

// Narrows a `std::size_t` count to the `unsigned` element count that the Cap'n Proto `init...`
// calls take. Every list below is sized this way before it is filled, because those lists have a
// fixed length once created.
unsigned list_size(std::size_t size) { return static_cast<unsigned>(size); }

// Works for any list builder that has `set(index, value)`. The builder must already hold at least
// `values.size()` elements, which each caller arranges with `init...(list_size(...))`.
template <class Builder>
void encode_u32_list(Builder list, const std::vector<std::uint32_t>& values) {
  for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// Fills a binding list that the caller has already sized to `bindings.size()`, one struct per
// binding, with its two texts, its shape and its region slices. The same routine serves inputs,
// outputs and weights, so the three lists share one wire layout.
void encode_bindings(capnp::List<schema::Binding>::Builder list, const std::vector<Binding>& bindings) {
  for (unsigned i = 0; i < bindings.size(); ++i) {
    const Binding& binding = bindings[i];
    auto builder = list[i];
    builder.setName(encode_text(binding.name));
    builder.setElementType(encode_text(binding.element_type));
    // The shape list is created at exactly the shape's length and then copied element by element.
    encode_u32_list(builder.initShape(list_size(binding.shape.size())), binding.shape);
    auto slices = builder.initSlices(list_size(binding.slices.size()));
    for (unsigned k = 0; k < binding.slices.size(); ++k) {
      const RegionSlice& slice = binding.slices[k];
      slices[k].setTile(slice.tile);
      slices[k].setAddress(slice.address);
      slices[k].setOffset(slice.offset);
      slices[k].setSize(slice.size);
    }
  }
}

// Copies the four offset and length fields of each slice. Called twice per host call, once for its
// inputs and once for its outputs.
void encode_host_slices(capnp::List<schema::HostSlice>::Builder list, const std::vector<HostSlice>& slices) {
  for (unsigned i = 0; i < slices.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setBufferOffset(slices[i].buffer_offset);
    list[i].setLength(slices[i].length);
  }
}

// Writes the scalar command fields first, then the page list, the required page ids and the calls.
// Each nested list is created at its final size before its elements are set.
void encode_host_exchange(schema::HostExchange::Builder builder, const HostExchange& exchange) {
  builder.setStartupMark(exchange.startup_mark);
  builder.setCommandPage(exchange.command_page);
  builder.setCommandOffset(exchange.command_offset);
  auto pages = builder.initPages(list_size(exchange.pages.size()));
  for (unsigned i = 0; i < exchange.pages.size(); ++i) {
    pages[i].setId(exchange.pages[i].id);
    pages[i].setSize(exchange.pages[i].size);
  }
  // Required pages are stored as a plain `u32` list, in the caller's order.
  encode_u32_list(builder.initRequiredPages(list_size(exchange.required_pages.size())), exchange.required_pages);
  auto calls = builder.initCalls(list_size(exchange.calls.size()));
  for (unsigned i = 0; i < exchange.calls.size(); ++i) {
    const HostCall& call = exchange.calls[i];
    calls[i].setName(encode_text(call.name));
    calls[i].setCommand(call.command);
    calls[i].setPhases(call.phases);
    calls[i].setInvocations(call.invocations);
    encode_host_slices(calls[i].initInputs(list_size(call.inputs.size())), call.inputs);
    encode_host_slices(calls[i].initOutputs(list_size(call.outputs.size())), call.outputs);
    // Batch-end lists are copied as they are; nothing here relates them to the input and output
    // slice lists.
    encode_u32_list(calls[i].initInputBatchEnds(list_size(call.input_batch_ends.size())), call.input_batch_ends);
    encode_u32_list(calls[i].initOutputBatchEnds(list_size(call.output_batch_ends.size())), call.output_batch_ends);
  }
}

// The version, target and tile-memory window come from library constants rather than from
// `application`. Every package therefore carries the same header, which `decode_application` later
// requires to match exactly.
void encode_application(schema::Application::Builder root, const Application& application) {
  root.setVersion(schema_version);
  root.setCompilerVersion(encode_text(application.compiler_version));
  // The Text reader is built from `target_name`'s pointer and explicit length.
  root.setTarget(capnp::Text::Reader(target_name.data(), target_name.size()));
  root.setTileMemoryBase(tile_memory_base);
  root.setTileMemorySize(tile_memory_size);

  // Each tile is written with its scalar fields, then its segments, and each segment's bytes go in
  // as a Data blob.
  auto tiles = root.initTiles(list_size(application.tiles.size()));
  for (unsigned i = 0; i < application.tiles.size(); ++i) {
    const TileImage& tile = application.tiles[i];
    tiles[i].setPhysicalTile(tile.physical_tile);
    tiles[i].setEntryAddress(tile.entry_address);
    tiles[i].setReserved(tile.reserved);
    tiles[i].setRuntimeStateBase(tile.runtime_state_base);
    auto segments = tiles[i].initSegments(list_size(tile.segments.size()));
    for (unsigned k = 0; k < tile.segments.size(); ++k) {
      const Segment& segment = tile.segments[k];
      segments[k].setAddress(segment.address);
      segments[k].setMemorySize(segment.memory_size);
      segments[k].setFlags(segment.flags);
      // `setData` copies the bytes into the message, so `segment.data` only needs to live for this
      // call.
      segments[k].setData(capnp::Data::Reader(segment.data.data(), segment.data.size()));
    }
  }
  // Inputs, outputs and weights are written in this order. `decode_application` reads them back in
  // the same order.
  encode_bindings(root.initInputs(list_size(application.inputs.size())), application.inputs);
  encode_bindings(root.initOutputs(list_size(application.outputs.size())), application.outputs);
  encode_bindings(root.initWeights(list_size(application.weights.size())), application.weights);
  // `initHostExchange` creates the nested struct, which is then filled in place.
  encode_host_exchange(root.initHostExchange(), application.host_exchange);

  auto entry_points = root.initEntryPoints(list_size(application.entry_points.size()));
  for (unsigned i = 0; i < application.entry_points.size(); ++i) {
    entry_points[i].setReserved0(application.entry_points[i].reserved0);
    entry_points[i].setReserved1(application.entry_points[i].reserved1);
    entry_points[i].setName(encode_text(application.entry_points[i].name));
  }
  auto writes = root.initDeviceConfigWrites(list_size(application.device_config_writes.size()));
  for (unsigned i = 0; i < application.device_config_writes.size(); ++i) {
    writes[i].setAddress(application.device_config_writes[i].address);
    writes[i].setValue(application.device_config_writes[i].value);
  }
  auto plans = root.initProfileTiles(list_size(application.profile_tiles.size()));
  for (unsigned i = 0; i < application.profile_tiles.size(); ++i) {
    const TileProfilePlan& plan = application.profile_tiles[i];
    plans[i].setTile(plan.tile);
    auto steps = plans[i].initSteps(list_size(plan.steps.size()));
    // Profile steps are encoded by the shared codec helper, one step per element of the list sized
    // just above.
    for (unsigned k = 0; k < plan.steps.size(); ++k) internal::encode_profile_step(steps[k], plan.steps[k]);
  }
  auto symbols = root.initDebugSymbols(list_size(application.debug_symbols.size()));
  for (unsigned i = 0; i < application.debug_symbols.size(); ++i) {
    symbols[i].setAddress(application.debug_symbols[i].address);
    symbols[i].setName(encode_text(application.debug_symbols[i].name));
  }
  auto regions = root.initDebugRegions(list_size(application.debug_regions.size()));
  for (unsigned i = 0; i < application.debug_regions.size(); ++i) {
    const DebugRegion& region = application.debug_regions[i];
    regions[i].setTile(region.tile);
    regions[i].setStart(region.start);
    regions[i].setSize(region.size);
    regions[i].setName(encode_text(region.name));
  }
}

// Validates and builds the whole message; nothing touches a file before this succeeds.
std::expected<std::unique_ptr<capnp::MallocMessageBuilder>, PackageError> build_message(
    const Application& application) {
  // Validation runs first, so an invalid application returns its error before any encoding,
  // logging or file access. The test `WritingValidatesFirst` checks that the file stays empty.
  ZELVOR_TRY(application.validate());
  // Logged only after validation passes, so a refused write emits no event.
  ZELVOR_EVENT(Level::Info, log_target, "writing application package", {"tiles", application.tiles.size()});
  // The builder adds segments as the message grows. The 100-tile test expects such a package to
  // span more than one segment.
  auto message = std::make_unique<capnp::MallocMessageBuilder>();
  // Encoding can throw in two ways. A `FormatFailure` already carries a `PackageError`; any other
  // `kj::Exception` from Cap'n Proto is turned into a `Capnp` error holding its description.
  try {
    encode_application(message->initRoot<schema::Application>(), application);
  } catch (const FormatFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::Capnp{std::string(exception.getDescription().cStr())});
  }
  // This check runs on the finished message, still before anything is written. A failure here
  // therefore also leaves the destination untouched.
  ZELVOR_TRY(internal::check_readable_size(*message, "package"));
  return message;
}

// Copies a `u32` list into a vector, reserving its exact length first.
std::vector<std::uint32_t> decode_u32_list(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> values;
  values.reserve(list.size());
  for (std::uint32_t const value : list) values.push_back(value);
  return values;
}

// Mirror of `encode_bindings`: each binding's name, element type, shape and slices are read in the
// order they were written.
std::vector<Binding> decode_bindings(capnp::List<schema::Binding>::Reader list) {
  std::vector<Binding> bindings;
  bindings.reserve(list.size());
  for (auto reader : list) {
    Binding binding;
    binding.name = decode_text(reader.getName());
    binding.element_type = decode_text(reader.getElementType());
    binding.shape = decode_u32_list(reader.getShape());
    for (auto slice : reader.getSlices()) {
      binding.slices.push_back(RegionSlice{.tile = slice.getTile(),
                                           .address = slice.getAddress(),
                                           .offset = slice.getOffset(),
                                           .size = slice.getSize()});
    }
    // Each binding is moved into the result, so its strings and vectors are not copied a second
    // time.
    bindings.push_back(std::move(binding));
  }
  return bindings;
}

std::vector<HostSlice> decode_host_slices(capnp::List<schema::HostSlice>::Reader list) {
  std::vector<HostSlice> slices;
  slices.reserve(list.size());
  for (auto slice : list) {
    slices.push_back(HostSlice{.page = slice.getPage(),
                               .page_offset = slice.getPageOffset(),
                               .buffer_offset = slice.getBufferOffset(),
                               .length = slice.getLength()});
  }
  return slices;
}

// Mirror of `encode_host_exchange`: scalar fields, pages, required pages, then the calls with
// their slices and batch ends.
HostExchange decode_host_exchange(schema::HostExchange::Reader reader) {
  HostExchange exchange;
  exchange.startup_mark = reader.getStartupMark();
  exchange.command_page = reader.getCommandPage();
  exchange.command_offset = reader.getCommandOffset();
  for (auto page : reader.getPages()) exchange.pages.push_back(HostPage{.id = page.getId(), .size = page.getSize()});
  exchange.required_pages = decode_u32_list(reader.getRequiredPages());
  for (auto call_reader : reader.getCalls()) {
    HostCall call;
    call.name = decode_text(call_reader.getName());
    call.command = call_reader.getCommand();
    call.phases = call_reader.getPhases();
    // When a call's data section is too short to hold this field, the schema default is returned.
    // The test `MissingInvocationsReadAsOne` shows that this default is 1.
    call.invocations = call_reader.getInvocations();
    call.inputs = decode_host_slices(call_reader.getInputs());
    call.outputs = decode_host_slices(call_reader.getOutputs());
    call.input_batch_ends = decode_u32_list(call_reader.getInputBatchEnds());
    call.output_batch_ends = decode_u32_list(call_reader.getOutputBatchEnds());
    exchange.calls.push_back(std::move(call));
  }
  return exchange;
}

// Decodes the root after the header checks. Every pointer is followed once, so the traversal limit
// counts each object once.
std::expected<Application, PackageError> decode_application(schema::Application::Reader root) {
  // All header mismatches give the same "incompatible package header" message.
  // `IncompatibleHeaders` checks this for each altered field, including a root data section of 0
  // or 1 words, where the missing fields read as zero.
  if (root.getVersion() != schema_version) return std::unexpected(PackageError::Invalid{"incompatible package header"});
  // Decoding the target can fail on invalid UTF-8 before any comparison. The test with an `\xFF`
  // byte therefore gets a `Utf8` error rather than the header error.
  std::string const target = decode_text(root.getTarget());
  // The comparison is exact: "txu2", "txu21 " and "" are all refused. Both memory values must also
  // equal the library constants.
  if (target != target_name || root.getTileMemoryBase() != tile_memory_base ||
      root.getTileMemorySize() != tile_memory_size) {
    return std::unexpected(PackageError::Invalid{"incompatible package header"});
  }

  // Past the header, every field is decoded in the order `encode_application` wrote it.
  Application application;
  application.compiler_version = decode_text(root.getCompilerVersion());
  for (auto tile_reader : root.getTiles()) {
    TileImage tile;
    tile.physical_tile = tile_reader.getPhysicalTile();
    tile.entry_address = tile_reader.getEntryAddress();
    tile.reserved = tile_reader.getReserved();
    tile.runtime_state_base = tile_reader.getRuntimeStateBase();
    for (auto segment_reader : tile_reader.getSegments()) {
      Segment segment;
      segment.address = segment_reader.getAddress();
      segment.memory_size = segment_reader.getMemorySize();
      segment.flags = segment_reader.getFlags();
      // The bytes are copied out of the message, whose segments are released once `read` returns.
      capnp::Data::Reader const data = segment_reader.getData();
      segment.data.assign(data.begin(), data.end());
      tile.segments.push_back(std::move(segment));
    }
    application.tiles.push_back(std::move(tile));
  }
  // The three binding lists share `decode_bindings`, just as the writer shares `encode_bindings`.
  application.inputs = decode_bindings(root.getInputs());
  application.outputs = decode_bindings(root.getOutputs());
  application.weights = decode_bindings(root.getWeights());
  application.host_exchange = decode_host_exchange(root.getHostExchange());
  for (auto entry : root.getEntryPoints()) {
    application.entry_points.push_back(EntryPoint{
        .name = decode_text(entry.getName()), .reserved0 = entry.getReserved0(), .reserved1 = entry.getReserved1()});
  }
  for (auto write : root.getDeviceConfigWrites()) {
    application.device_config_writes.push_back(
        DeviceConfigWrite{.address = write.getAddress(), .value = write.getValue()});
  }
  for (auto plan_reader : root.getProfileTiles()) {
    TileProfilePlan plan;
    plan.tile = plan_reader.getTile();
    // Each step goes through the codec helper that mirrors `encode_profile_step` on the writing
    // side.
    for (auto step : plan_reader.getSteps()) plan.steps.push_back(internal::decode_profile_step(step));
    application.profile_tiles.push_back(std::move(plan));
  }
  for (auto symbol : root.getDebugSymbols()) {
    application.debug_symbols.push_back(
        DebugSymbol{.name = decode_text(symbol.getName()), .address = symbol.getAddress()});
  }
  for (auto region : root.getDebugRegions()) {
    application.debug_regions.push_back(DebugRegion{.name = decode_text(region.getName()),
                                                    .tile = region.getTile(),
                                                    .start = region.getStart(),
                                                    .size = region.getSize()});
  }
  // The result has not been validated yet; `read` validates it after decoding succeeds.
  return application;
}

}  // namespace

// Takes ownership of `fd`. The whole message is built and checked before the first byte is
// written, so a refused application leaves the file empty.
std::expected<void, PackageError> Application::write(zelvor::UniqueFd fd) const {
  ZELVOR_TRY_ASSIGN(auto message, build_message(*this));
  // A write error is not returned at once: it is kept in `written` so that the descriptor is still
  // handed on to be closed.
  auto written = internal::write_message(fd.get(), *message);
  // `close_after_write` receives the descriptor and the write result, and its return becomes the
  // final result. The round-trip test checks that the caller's descriptor is closed afterwards.
  written = internal::close_after_write(std::move(fd), std::move(written));
  ZELVOR_TRY(written);
  ZELVOR_EVENT(Level::Info, log_target, "application package written");
  return {};
}

// The message is fully built before `replace_file` runs, so a refused application creates no file.
// The tests show that an older, longer file is replaced entirely and that only one entry is left
// in the directory.
std::expected<void, PackageError> Application::write_file(const std::filesystem::path& path) const {
  ZELVOR_TRY_ASSIGN(auto message, build_message(*this));
  // The callback writes to the descriptor that `replace_file` supplies. Its error, or one from
  // `replace_file` itself, is returned.
  ZELVOR_TRY(internal::replace_file(path, [&](int fd) { return internal::write_message(fd, *message); }));
  ZELVOR_EVENT(Level::Info, log_target, "application package written");
  return {};
}

// Takes ownership of `fd`. The whole message is read into memory first, then decoded from the
// segments held in memory.
std::expected<Application, PackageError> Application::read(zelvor::UniqueFd fd) {
  ZELVOR_EVENT(Level::Info, log_target, "reading application package");
  auto message = internal::read_message(fd.get());
  // Resetting to an empty `UniqueFd` closes the descriptor before the read result is checked. It
  // is therefore closed on failure too, and the tests show it is closed once `read` returns.
  fd = zelvor::UniqueFd();
  ZELVOR_TRY(message);
  // The reader wants an array of segment pointers. These point into `message`'s storage, which
  // outlives the reader built in the `try` block below.
  std::vector<kj::ArrayPtr<const capnp::word>> const segments = message->segments();

  std::expected<Application, PackageError> application;
  try {
    // The reader options are derived from the message's total word count. The tests show that
    // repeated visits to one shared blob, and a million zero-size list elements, are both refused
    // with a traversal-limit error.
    capnp::SegmentArrayMessageReader reader(kj::arrayPtr(segments.data(), segments.size()),
                                            internal::reader_options(message->total_words()));
    // Cap'n Proto getters throw `kj::Exception` on malformed data, such as an unterminated text.
    // Those exceptions are caught here along with `FormatFailure`.
    application = decode_application(reader.getRoot<schema::Application>());
  } catch (const FormatFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::Capnp{std::string(exception.getDescription().cStr())});
  }
  // A decoding error such as a header mismatch is returned before validation runs.
  ZELVOR_TRY(application);
  // Validation catches what decodes cleanly but breaks the package's rules; `ReadingValidates`
  // shows a duplicate physical tile being refused here.
  ZELVOR_TRY(application->validate());
  ZELVOR_EVENT(Level::Info, log_target, "application package read", {"tiles", application->tiles.size()},
               {"compiler", application->compiler_version});
  return application;
}

std::expected<Application, PackageError> Application::read_file(const std::filesystem::path& path) {
  // `O_CLOEXEC` keeps the descriptor out of any child process started while it is open.
  zelvor::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // `errno` is read right after the failed `open`. A missing file gives an `Io` error reading "No
  // such file or directory (os error 2)".
  if (!fd.valid()) return std::unexpected(PackageError::Io{std::error_code(errno, std::generic_category())});
  return read(std::move(fd));
}

}  // namespace txu_package
