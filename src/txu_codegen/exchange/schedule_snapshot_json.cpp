// The JSON file form of the exchange-schedule snapshot: a compact writer with fixed key order and
// a tolerant reader (keys in any order, unknown keys skipped, records as arrays, the one-key
// object form of a width) that still refuses missing, repeated and out-of-range fields.
#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "txu_codegen/exchange/schedule_snapshot.hpp"

namespace txu_codegen::exchange {
namespace {

using nlohmann::json;

const char* width_name(ExchangeItemWidth width) { return width == ExchangeItemWidth::Word32 ? "Word32" : "Paired64"; }

// Thrown while converting a parsed document; caught at the reader's boundary.
struct ReadError {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw ReadError{std::move(message)}; }

template <class T>
T integer(const json& value, std::string_view field) {
  if (!value.is_number_integer()) {
    fail(fmt::format("invalid type for field `{}`: expected an unsigned integer, found {}", field, value.dump()));
  }
  if (value.is_number_unsigned()) {
    auto const v = value.get<std::uint64_t>();
    if (v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
  }
  fail(fmt::format("invalid value for field `{}`: {} does not fit 0..={}", field, value.dump(),
                   std::uint64_t{std::numeric_limits<T>::max()}));
}

// The fields of a record, from its object form (by name) or its array form (by position).
template <std::size_t N>
std::array<const json*, N> fields(const json& value, const std::array<std::string_view, N>& names,
                                  std::string_view record) {
  std::array<const json*, N> out{};
  if (value.is_array()) {
    if (value.size() != N) {
      fail(fmt::format("invalid length {} for {}: expected an array of {} elements", value.size(), record, N));
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) fail(fmt::format("invalid type for {}: expected an object, found {}", record, value.dump()));
  for (std::size_t i = 0; i < N; ++i) {
    auto const found = value.find(std::string(names[i]));
    if (found == value.end()) fail(fmt::format("missing field `{}`", names[i]));
    out[i] = &*found;
  }
  return out;
}

template <class F>
auto list(const json& value, std::string_view field, F&& each) {
  if (!value.is_array()) fail(fmt::format("invalid type for field `{}`: expected an array", field));
  std::vector<decltype(each(value))> out;
  out.reserve(value.size());
  for (const json& item : value) out.push_back(each(item));
  return out;
}

ExchangeItemWidth width(const json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    fail(fmt::format("invalid type for field `width`: {}", value.dump()));
  }
  if (name == "Word32") return ExchangeItemWidth::Word32;
  if (name == "Paired64") return ExchangeItemWidth::Paired64;
  fail(fmt::format("unknown variant `{}`, expected `Word32` or `Paired64`", name));
}

ExchangeScheduleDestination destination(const json& value) {
  auto const f = fields<2>(value, {"tile", "address"}, "ExchangeScheduleDestination");
  return {integer<std::uint16_t>(*f[0], "tile"), integer<std::uint32_t>(*f[1], "address")};
}

ExchangeScheduleTransfer transfer(const json& value) {
  auto const f =
      fields<5>(value, {"source", "source_addresses", "destinations", "words", "width"}, "ExchangeScheduleTransfer");
  ExchangeScheduleTransfer t;
  t.source = integer<std::uint16_t>(*f[0], "source");
  t.source_addresses =
      list(*f[1], "source_addresses", [](const json& a) { return integer<std::uint32_t>(a, "source_addresses"); });
  t.destinations = list(*f[2], "destinations", destination);
  t.words = integer<std::uint32_t>(*f[3], "words");
  t.width = width(*f[4]);
  return t;
}

ExchangeScheduleProblem problem(const json& value) {
  auto const f = fields<2>(value, {"phase", "transfers"}, "ExchangeScheduleProblem");
  return {integer<std::uint32_t>(*f[0], "phase"), list(*f[1], "transfers", transfer)};
}

constexpr std::array<std::string_view, 12> known_keys = {
    "schema_version",   "tile_count",   "phases", "phase", "transfers", "source",
    "source_addresses", "destinations", "words",  "width", "tile",      "address"};

// Finds, in document order, the first key that an object repeats and that the reader knows; the
// parsed document would keep only its last value. Events of a well-formed text only, so it runs
// after the parse has accepted the text. An event handler of its own, not a parse callback: the
// library's callback parser searches the whole enclosing array after every object, which costs the
// square of the number of transfers of a phase.
std::optional<std::string> first_repeated_known_key(std::string_view text) {
  struct RepeatedKeys : nlohmann::json_sax<json> {
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      open_objects.emplace_back();
      return true;
    }
    bool key(string_t& key) override {
      bool const known = std::ranges::find(known_keys, key) != known_keys.end();
      if (!open_objects.back().insert(key).second && known) duplicate = key;
      return !duplicate;
    }
    bool end_object() override {
      open_objects.pop_back();
      return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } keys;
  json::sax_parse(text.begin(), text.end(), &keys);
  return keys.duplicate;
}

}  // namespace

std::string write_snapshot_json(const ExchangeScheduleSnapshot& snapshot) {
  std::string out =
      fmt::format(R"({{"schema_version":{},"tile_count":{},"phases":[)", snapshot.schema_version, snapshot.tile_count);
  for (std::size_t p = 0; p < snapshot.phases.size(); ++p) {
    const ExchangeScheduleProblem& phase = snapshot.phases[p];
    if (p > 0) out += ',';
    out += fmt::format(R"({{"phase":{},"transfers":[)", phase.phase);
    for (std::size_t i = 0; i < phase.transfers.size(); ++i) {
      const ExchangeScheduleTransfer& t = phase.transfers[i];
      if (i > 0) out += ',';
      out += fmt::format(R"({{"source":{},"source_addresses":[{}],"destinations":[)", t.source,
                         fmt::join(t.source_addresses, ","));
      for (std::size_t d = 0; d < t.destinations.size(); ++d) {
        if (d > 0) out += ',';
        out += fmt::format(R"({{"tile":{},"address":{}}})", t.destinations[d].tile, t.destinations[d].address);
      }
      out += fmt::format(R"(],"words":{},"width":"{}"}})", t.words, width_name(t.width));
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::expected<ExchangeScheduleSnapshot, std::string> read_snapshot_json(std::string_view text) {
  json document;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // The document keeps only the last of repeated keys, so a second pass over the text looks for them.
  std::optional<std::string> const duplicate = first_repeated_known_key(text);
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  try {
    auto const f = fields<3>(document, {"schema_version", "tile_count", "phases"}, "ExchangeScheduleSnapshot");
    ExchangeScheduleSnapshot snapshot;
    snapshot.schema_version = integer<std::uint32_t>(*f[0], "schema_version");
    if (snapshot.schema_version != exchange_schedule_schema) {
      return std::unexpected(fmt::format("exchange schedule schema {} does not match supported schema {}",
                                         snapshot.schema_version, exchange_schedule_schema));
    }
    snapshot.tile_count = integer<std::uint16_t>(*f[1], "tile_count");
    snapshot.phases = list(*f[2], "phases", problem);
    return snapshot;
  } catch (const ReadError& error) {
    return std::unexpected(error.message);
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace txu_codegen::exchange
