// Cycle-profile records: the per-tile profile plan a package carries, and the decoded cycle-profile
// report that the profile file stores.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "txu_package/error.hpp"
#include "zelvor/unique_fd.hpp"

namespace txu_package {

// The kind of a profiled step; the numbers are the codes of the file format.
enum class ProfileStepKind : std::uint16_t { Exchange = 0, Work = 1, Sync = 2, Idle = 3 };

// The kind of a tile's activity inside an exchange step; the numbers are the file codes.
enum class ProfileActivityKind : std::uint16_t { Send = 0, Receive = 1, PartnerBusy = 2 };

struct ProfileMetadata {
  std::string key;
  std::string value;

  bool operator==(const ProfileMetadata&) const = default;
};

// One activity of a tile in an exchange phase; `detail` and `flag` are carried unchanged from the
// exchange scheduler's activity record.
struct ProfileExchangeActivity {
  ProfileActivityKind kind = ProfileActivityKind::Send;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint16_t detail = 0;
  bool flag = false;

  bool operator==(const ProfileExchangeActivity&) const = default;
};

struct ProfileStep {
  std::uint32_t index = 0;   // position in the tile's plan
  std::uint32_t region = 0;  // profiled region id; exchange phases are 0x80000000 + phase id
  std::uint32_t aux_a = 0;   // carried unchanged
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::uint32_t aux_b = 0;  // scheduled cycles of an exchange step, else 0; carried unchanged
  std::string label;        // "operation.{}" or empty
  std::string kind_name;    // "exchange", "sync", "idle" or the work kind's name
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> activities;

  bool operator==(const ProfileStep&) const = default;
};

// The steps one tile samples its cycle counter around, in sampling order.
struct TileProfilePlan {
  std::uint32_t tile = 0;
  std::vector<ProfileStep> steps;

  bool operator==(const TileProfilePlan&) const = default;
};

// The raw counter readings before and after one step; the difference is left to the reader.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  std::uint32_t tile = 0;
  std::vector<CycleSample> samples;

  bool operator==(const TileProfile&) const = default;
};

// A decoded cycle profile.
struct ProfileReport {
  std::vector<TileProfile> tiles;
  std::uint64_t clock_hz = 0;  // device clock in hertz, as the caller supplied it

  // Writes the profile message (version 5) to `fd` and closes it; a failing close fails the write.
  // The call takes `fd` over and closes it in every case. Nothing is written unless the whole
  // message could be built.
  std::expected<void, PackageError> write(zelvor::UniqueFd fd) const;
  // Writes the profile file at `path` through a temporary file beside it that replaces `path` only
  // once it is complete.
  std::expected<void, PackageError> write_file(const std::filesystem::path& path) const;

  bool operator==(const ProfileReport&) const = default;
};

}  // namespace txu_package
