// The declarative option table of the command line: names, value kinds, defaults (rendered once
// per process from typed constants), help texts and the relations between options.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brakkel::internal {

enum class ValueKind {
  Path,
  Text,
  Flag,
  Size,
  U8,
  U16,
  U32,
  U64,
  F32,
  Workload,
  AttentionMode,
  ExchangeStressPattern,
  TileList,           // 16-bit tiles, comma-separated within one occurrence
  GemmPlanConstraint  // one constraint per occurrence
};

enum class Presence {
  Required,
  RequiredOrEnvironment,  // required unless its environment variable supplies it
  Defaulted,
  Optional,
  List,
  Flag,
};

struct OptionSpec {
  std::string_view name;  // long name without the leading "--"
  ValueKind kind;
  Presence presence;
  std::string default_value;  // for Defaulted only; read exactly like a typed value
  std::string_view help;      // may be empty

  // The record field and parse identifier: the name with '-' replaced by '_'.
  std::string identifier() const;
  // The value name shown in usage and help: the identifier in upper case.
  std::string value_name() const;
};

// The 59 options in declaration order (also the order of help).
const std::vector<OptionSpec>& option_table();
const OptionSpec& option_spec(std::string_view name);

enum class RelationKind { Requires, Excludes };

struct Relation {
  std::string_view option;
  RelationKind kind;
  std::string_view other;
};

// Relations that the parser enforces on explicitly given options; exclusions are symmetric.
std::span<const Relation> option_relations();

inline constexpr std::string_view sdk_environment_variable = "QUARN_SDK_ENABLED";

}  // namespace brakkel::internal
