// Conversion of profile steps to and from their schema struct, shared by the package file (the
// steps of profile plans) and the profile file (the step of each cycle sample).
#pragma once

#include <string>

#include "txu_package/application.capnp.h"
#include "txu_package/error.hpp"
#include "txu_package/profile.hpp"

namespace txu_package::internal {

// Thrown inside decoding to end it with a package error; caught at the reading boundary.
struct DecodeFailure {
  PackageError error;
};

// The text with its UTF-8 checked (DecodeFailure with PackageError::Utf8 otherwise).
std::string decode_text(capnp::Text::Reader text);

void encode_profile_step(application_capnp::ProfileStepPlan::Builder builder, const ProfileStep& step);
// Throws DecodeFailure for invalid texts and enumerators, kj::Exception for malformed messages.
ProfileStep decode_profile_step(application_capnp::ProfileStepPlan::Reader reader);

}  // namespace txu_package::internal
