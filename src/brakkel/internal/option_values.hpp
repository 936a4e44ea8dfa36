// Reading of option values by kind. The same readers check each value while the command line is
// parsed (their error text becomes the usage error) and convert it into the record afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brakkel/arguments.hpp"
#include "brakkel/internal/option_table.hpp"

namespace brakkel::internal {

// Why `text` is not a value of `kind` ("invalid value '...': reason"), or nullopt when it is.
std::optional<std::string> value_error(ValueKind kind, std::string_view text);

std::expected<std::uint64_t, std::string> read_unsigned(std::string_view text, std::uint64_t maximum);
std::expected<float, std::string> read_f32(std::string_view text);
std::expected<Workload, std::string> read_workload(std::string_view text);
std::expected<AttentionMode, std::string> read_attention_mode(std::string_view text);
std::expected<ExchangeStressPattern, std::string> read_exchange_stress_pattern(std::string_view text);
std::expected<std::vector<std::uint16_t>, std::string> read_tile_list(std::string_view text);

bool is_valid_utf8(std::string_view text);

}  // namespace brakkel::internal
