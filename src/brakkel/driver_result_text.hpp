// The debug text of a driver call's result as the failure reports show it: "Ok(value)" or
// "Err(error)".
#pragma once

#include <string>

#include "txu_driver/error.hpp"
#include "zelvor/debug_format.hpp"

namespace brakkel {

// Appends Ok(value) or Err(driver error), the value written by `write`.
template <class T, class Write>
void write_result(std::string& out, const txu_driver::DriverResult<T>& result, Write&& write) {
  if (result) {
    out += "Ok(";
    write(out, *result);
  } else {
    out += "Err(";
    debug_format(out, result.error());
  }
  out += ')';
}

// Appends Ok(value) or Err(driver error), the value in its debug form.
template <class T>
void write_result(std::string& out, const txu_driver::DriverResult<T>& result) {
  write_result(out, result, [](std::string& o, const T& value) { zelvor::write_debug(o, value); });
}

}  // namespace brakkel
