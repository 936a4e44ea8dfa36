// Names and debug forms of precisions and memory classes.
#include "txu_codegen/mid/layout/precision.hpp"

#include "txu_codegen/mid/layout/memory_class.hpp"
#include "zelvor/debug_format.hpp"

namespace txu_codegen::mid::layout {

// Gives the lowercase spelling. The trailing empty result is reached only for a kind outside the
// three enumerators.
std::string_view Precision::name() const {
  switch (kind_) {
    case Kind::F8F143:
      return "f8f143";
    case Kind::F16:
      return "f16";
    case Kind::F32:
      return "f32";
  }
  return "";
}

// Only F8F143 shows its scale exponent. It is widened to int so the 8-bit value prints as a number
// rather than a character.
void debug_format(std::string& out, const Precision& precision) {
  switch (precision.kind()) {
    case Precision::Kind::F8F143:
      zelvor::DebugStruct(out, "F8F143").field("scale_exponent", static_cast<int>(precision.scale_exponent())).finish();
      return;
    case Precision::Kind::F16:
      out += "F16";
      return;
    case Precision::Kind::F32:
      out += "F32";
      return;
  }
}

// Any value other than Txu21Standard prints as Txu21Interleaved.
void debug_format(std::string& out, MemoryClass memory_class) {
  out += memory_class == MemoryClass::Txu21Standard ? "Txu21Standard" : "Txu21Interleaved";
}

}  // namespace txu_codegen::mid::layout
