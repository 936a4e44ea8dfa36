// Result lines whose figures of a host reference are bounded instead of pinned: such a figure (an
// error against a BLAS product) has last digits that the host's BLAS kernel decides.
#pragma once

#include <string>
#include <string_view>

#include <gmock/gmock.h>

namespace brakkel::testing {

// Whether a whole line of `output` matches `expected` word by word (words are split at spaces). An
// expected word "key<=bound" matches a printed word "key=value" whose decimal value is at most
// `bound`; every other word matches only itself.
bool has_result_line(std::string_view output, std::string_view expected);

MATCHER_P(HasResultLine, expected, "has a whole line that matches \"" + std::string(expected) + "\"") {
  return has_result_line(arg, expected);
}

}  // namespace brakkel::testing
