// Debug forms of strings and floating-point numbers.
#include "zelvor/debug_format.hpp"

#include <cmath>

#include <fmt/format.h>

namespace zelvor {

void debug_write_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

namespace {

// fmt prints the shortest round-trip digits ("1", "0.125", "1e+20"); the debug form wants "1.0"
// for whole numbers and exponents without "+" or leading zeros ("1e20", "1e-7").
void finish_float(std::string& out, std::string text) {
  // Either NaN sign prints as NaN; infinities keep fmt's text such as "-inf".
  if (text == "nan" || text == "-nan") {
    out += "NaN";
    return;
  }
  if (text.find("inf") != std::string::npos) {
    out += text;
    return;
  }
  auto const e = text.find('e');
  if (e == std::string::npos) {
    out += text;
    // Whole numbers such as "1" or "-2" gain ".0"; "0.125" is left alone.
    if (text.find('.') == std::string::npos) out += ".0";
    return;
  }
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  // The exponent loses its sign marker and leading zeros: "1e+20" becomes "1e20" and "1e-07"
  // becomes "1e-7"; the mantissa never gains ".0".
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  out += mantissa;
  out += 'e';
  if (negative) out += '-';
  out += exponent;
}

}  // namespace

void debug_write_f64(std::string& out, double value) { finish_float(out, fmt::format("{}", value)); }

// Formatting the float itself gives float's shortest digits, so 0.1f prints "0.1" rather than the
// digits of its widened double value.
void debug_write_f32(std::string& out, float value) { finish_float(out, fmt::format("{}", value)); }

}  // namespace zelvor
