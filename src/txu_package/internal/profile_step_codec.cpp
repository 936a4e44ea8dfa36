// Profile steps in their schema struct: five words, two texts, the kind code, metadata and
// exchange activities.
#include "txu_package/internal/profile_step_codec.hpp"

#include <cstdint>
#include <string_view>

#include "txu_package/internal/utf8.hpp"

namespace txu_package::internal {

namespace {

// Wraps the string's bytes as a text reader without copying or checking them. The reader is valid
// only while the string lives, which holds because each use goes straight into a setter.
capnp::Text::Reader as_text(const std::string& text) { return {text.c_str(), text.size()}; }

}  // namespace

// Views the bytes in place and copies them only after the UTF-8 check passes. The length comes
// from size(), so embedded zero bytes survive.
std::string decode_text(capnp::Text::Reader text) {
  std::string_view const view(text.begin(), text.size());
  if (std::optional<std::string> error = utf8_error(view)) throw DecodeFailure{PackageError::utf8(std::move(*error))};
  return std::string(view);
}

// Texts go through as_text and enumerators through a plain cast, with no check on this side.
// decode_profile_step is where invalid texts and codes are refused.
void encode_profile_step(application_capnp::ProfileStepPlan::Builder builder, const ProfileStep& step) {
  builder.setIndex(step.index);
  builder.setRegion(step.region);
  builder.setAuxA(step.aux_a);
  builder.setLabel(as_text(step.label));
  builder.setKind(static_cast<application_capnp::ProfileStepKind>(step.kind));
  builder.setKindName(as_text(step.kind_name));
  builder.setAuxB(step.aux_b);
  // Both lists are allocated at their full length before being filled by index, with their sizes
  // cast to the unsigned count the builder takes.
  auto metadata = builder.initMetadata(static_cast<unsigned>(step.metadata.size()));
  for (unsigned i = 0; i < step.metadata.size(); ++i) {
    metadata[i].setKey(as_text(step.metadata[i].key));
    metadata[i].setValue(as_text(step.metadata[i].value));
  }
  auto activities = builder.initActivities(static_cast<unsigned>(step.activities.size()));
  for (unsigned i = 0; i < step.activities.size(); ++i) {
    const ProfileExchangeActivity& activity = step.activities[i];
    activities[i].setKind(static_cast<application_capnp::ProfileActivityKind>(activity.kind));
    activities[i].setStartCycle(activity.start_cycle);
    activities[i].setEndCycle(activity.end_cycle);
    activities[i].setDetail(activity.detail);
    activities[i].setFlag(activity.flag);
  }
}

// Scalars are read first, then texts, then the kind and the lists. The first invalid text or
// unknown code throws DecodeFailure and the partial step is discarded.
ProfileStep decode_profile_step(application_capnp::ProfileStepPlan::Reader reader) {
  ProfileStep step;
  step.index = reader.getIndex();
  step.region = reader.getRegion();
  step.aux_a = reader.getAuxA();
  step.aux_b = reader.getAuxB();
  step.label = decode_text(reader.getLabel());
  step.kind_name = decode_text(reader.getKindName());
  // Compared as a raw code, so any value above Idle's code, including one the generated enum does
  // not name, becomes PackageError::SchemaEnum with that number.
  auto const kind = static_cast<std::uint16_t>(reader.getKind());
  if (kind > static_cast<std::uint16_t>(ProfileStepKind::Idle)) throw DecodeFailure{PackageError::schema_enum(kind)};
  step.kind = static_cast<ProfileStepKind>(kind);
  for (auto metadata : reader.getMetadata()) {
    ProfileMetadata entry;
    entry.key = decode_text(metadata.getKey());
    entry.value = decode_text(metadata.getValue());
    step.metadata.push_back(std::move(entry));
  }
  for (auto activity : reader.getActivities()) {
    auto const activity_kind = static_cast<std::uint16_t>(activity.getKind());
    // Each activity's code is bounded by PartnerBusy before its entry is built; one unknown code
    // fails the whole step.
    if (activity_kind > static_cast<std::uint16_t>(ProfileActivityKind::PartnerBusy)) {
      throw DecodeFailure{PackageError::schema_enum(activity_kind)};
    }
    ProfileExchangeActivity entry;
    entry.kind = static_cast<ProfileActivityKind>(activity_kind);
    entry.start_cycle = activity.getStartCycle();
    entry.end_cycle = activity.getEndCycle();
    entry.detail = activity.getDetail();
    entry.flag = activity.getFlag();
    step.activities.push_back(entry);
  }
  return step;
}

}  // namespace txu_package::internal
