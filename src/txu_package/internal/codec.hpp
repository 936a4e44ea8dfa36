// Conversions shared by the package and profile files: checked texts and profile steps (the steps
// of profile plans and the step of each cycle sample have one schema struct).
#pragma once

#include <string>

#include "txu_package/application.capnp.h"
#include "txu_package/error.hpp"
#include "txu_package/profile.hpp"

namespace txu_package::internal {

// Thrown inside encoding or decoding to end it with a package error; caught at the boundary of
// the reading or writing operation.
struct FormatFailure {
  PackageError error;
};

// The text with its UTF-8 checked (FormatFailure with PackageError::Utf8 otherwise).
std::string decode_text(capnp::Text::Reader text);
// The text for a builder, refusing what a reader would refuse: invalid UTF-8 (FormatFailure).
capnp::Text::Reader encode_text(const std::string& text);

// Throws FormatFailure for invalid texts and enumerators.
void encode_profile_step(application_capnp::ProfileStepPlan::Builder builder, const ProfileStep& step);
// Throws FormatFailure for invalid texts and enumerators, kj::Exception for malformed messages.
ProfileStep decode_profile_step(application_capnp::ProfileStepPlan::Reader reader);

}  // namespace txu_package::internal
