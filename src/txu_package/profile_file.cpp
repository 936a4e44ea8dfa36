// The cycle-profile file: one message with the device clock and every tile's cycle samples.
#include <utility>

#include <capnp/message.h>
#include <kj/exception.h>

#include "txu_package/internal/codec.hpp"
#include "txu_package/internal/message_io.hpp"
#include "txu_package/profile.capnp.h"
#include "txu_package/profile.hpp"
#include "zelvor/try.hpp"

namespace txu_package {

namespace {

// Every written profile message carries this number in its root version field, and the tests
// expect to read back 5.
constexpr std::uint32_t profile_version = 5;

// Fills `message` with the whole report before anything is written. A FormatFailure from the step
// encoder or a Cap'n Proto exception comes back as an error instead of propagating, so callers
// drop a half-built message without touching the file.
std::expected<void, PackageError> build_profile(const ProfileReport& report, capnp::MessageBuilder& message) {
  try {
    auto root = message.initRoot<profile_capnp::Profile>();
    root.setVersion(profile_version);
    root.setClockHz(report.clock_hz);
    // Each list is sized once from the vector's size and then filled by index; the sizes are
    // narrowed to unsigned because the list API takes that type.
    auto tiles = root.initTiles(static_cast<unsigned>(report.tiles.size()));
    for (unsigned i = 0; i < report.tiles.size(); ++i) {
      const TileProfile& tile = report.tiles[i];
      tiles[i].setTile(tile.tile);
      auto samples = tiles[i].initSamples(static_cast<unsigned>(tile.samples.size()));
      for (unsigned k = 0; k < tile.samples.size(); ++k) {
        samples[k].setStart(tile.samples[k].start);
        samples[k].setEnd(tile.samples[k].end);
        internal::encode_profile_step(samples[k].initStep(), tile.samples[k].step);
      }
    }
  } catch (const internal::FormatFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const kj::Exception& exception) {
    return std::unexpected(PackageError::Capnp{std::string(exception.getDescription().cStr())});
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> ProfileReport::write(zelvor::UniqueFd fd) const {
  // The lambda gathers both build and write failures into one result, so the close below runs on
  // every path, even when building fails.
  std::expected<void, PackageError> result = [&]() -> std::expected<void, PackageError> {
    capnp::MallocMessageBuilder message;
    ZELVOR_TRY(build_profile(*this, message));
    return internal::write_message(fd.get(), message);
  }();
  // The descriptor goes on to be closed together with the earlier result, so a failing close can
  // still turn a successful write into an error.
  return internal::close_after_write(std::move(fd), std::move(result));
}

std::expected<void, PackageError> ProfileReport::write_file(const std::filesystem::path& path) const {
  capnp::MallocMessageBuilder message;
  // The message is built before replace_file is called, so an encoding failure stops the call
  // before replace_file runs.
  ZELVOR_TRY(build_profile(*this, message));
  return internal::replace_file(path, [&](int fd) { return internal::write_message(fd, message); });
}

}  // namespace txu_package
