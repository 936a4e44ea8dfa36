// Checked texts, and profile steps in their schema struct: five words, two texts, the kind code,
// metadata and exchange activities.
#include "txu_package/internal/codec.hpp"

#include <cstdint>
#include <string_view>

#include "txu_package/internal/utf8.hpp"

namespace txu_package::internal {

namespace {

// Accepts raw codes from zero up to Idle's code and refuses any larger one as
// PackageError::SchemaEnum carrying that code. Encoding and decoding both run this check, so a
// step that is written can be read back.
void check_step_kind(std::uint16_t kind) {
  if (kind > static_cast<std::uint16_t>(ProfileStepKind::Idle)) throw FormatFailure{PackageError::SchemaEnum{kind}};
}

// The same bound for exchange activities, with PartnerBusy as the highest accepted code.
void check_activity_kind(std::uint16_t kind) {
  if (kind > static_cast<std::uint16_t>(ProfileActivityKind::PartnerBusy)) {
    throw FormatFailure{PackageError::SchemaEnum{kind}};
  }
}

}  // namespace

// Views the bytes without copying, checks them, and copies them only once they are valid. The
// length comes from size(), so zero bytes inside the text are kept.
std::string decode_text(capnp::Text::Reader text) {
  std::string_view const view(text.begin(), text.size());
  if (std::optional<std::string> error = utf8_error(view)) throw FormatFailure{PackageError::Utf8{std::move(*error)}};
  return std::string(view);
}

// The returned reader points into the buffer of `text`, so the string must outlive the setter that
// copies it into the message. Each caller below passes the result straight to a setter.
capnp::Text::Reader encode_text(const std::string& text) {
  if (std::optional<std::string> error = utf8_error(text)) throw FormatFailure{PackageError::Utf8{std::move(*error)}};
  return {text.c_str(), text.size()};
}

// Fields are set in a fixed order, and each text and enumerator is checked just before it is set.
// A FormatFailure therefore ends the encoding with the fields before it already written into the
// builder.
void encode_profile_step(application_capnp::ProfileStepPlan::Builder builder, const ProfileStep& step) {
  builder.setIndex(step.index);
  builder.setRegion(step.region);
  builder.setAuxA(step.aux_a);
  builder.setLabel(encode_text(step.label));
  // The check runs before the cast to the schema enum, so an unknown code is reported with its
  // number and is never stored.
  check_step_kind(static_cast<std::uint16_t>(step.kind));
  builder.setKind(static_cast<application_capnp::ProfileStepKind>(step.kind));
  builder.setKindName(encode_text(step.kind_name));
  builder.setAuxB(step.aux_b);
  // Each list is allocated at its full length first and then filled by index; its size is cast to
  // the unsigned count the builder takes.
  auto metadata = builder.initMetadata(static_cast<unsigned>(step.metadata.size()));
  for (unsigned i = 0; i < step.metadata.size(); ++i) {
    metadata[i].setKey(encode_text(step.metadata[i].key));
    metadata[i].setValue(encode_text(step.metadata[i].value));
  }
  auto activities = builder.initActivities(static_cast<unsigned>(step.activities.size()));
  for (unsigned i = 0; i < step.activities.size(); ++i) {
    const ProfileExchangeActivity& activity = step.activities[i];
    check_activity_kind(static_cast<std::uint16_t>(activity.kind));
    activities[i].setKind(static_cast<application_capnp::ProfileActivityKind>(activity.kind));
    activities[i].setStartCycle(activity.start_cycle);
    activities[i].setEndCycle(activity.end_cycle);
    activities[i].setDetail(activity.detail);
    activities[i].setFlag(activity.flag);
  }
}

// Scalars are read first, then the texts, then the kind. The first invalid text or code throws,
// and the step built so far is dropped.
ProfileStep decode_profile_step(application_capnp::ProfileStepPlan::Reader reader) {
  ProfileStep step;
  step.index = reader.getIndex();
  step.region = reader.getRegion();
  step.aux_a = reader.getAuxA();
  step.aux_b = reader.getAuxB();
  step.label = decode_text(reader.getLabel());
  step.kind_name = decode_text(reader.getKindName());
  // Widening to the raw code lets a value that the generated enum does not name be compared with
  // the highest known code and reported.
  auto const kind = static_cast<std::uint16_t>(reader.getKind());
  check_step_kind(kind);
  step.kind = static_cast<ProfileStepKind>(kind);
  for (auto metadata : reader.getMetadata()) {
    ProfileMetadata entry;
    entry.key = decode_text(metadata.getKey());
    entry.value = decode_text(metadata.getValue());
    step.metadata.push_back(std::move(entry));
  }
  // Every activity's kind is checked before its entry is built, so a step with one unknown
  // activity code fails as a whole.
  for (auto activity : reader.getActivities()) {
    auto const activity_kind = static_cast<std::uint16_t>(activity.getKind());
    check_activity_kind(activity_kind);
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
