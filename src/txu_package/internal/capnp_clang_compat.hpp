// Included before every source of this library when building with clang: the Cap'n Proto 0.9
// headers compare a C string with a kj::StringPtr through an operator they declare only before
// C++20, which clang then cannot find. This declares it again.
#pragma once

#include <kj/string.h>

namespace kj {

inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }

}  // namespace kj
