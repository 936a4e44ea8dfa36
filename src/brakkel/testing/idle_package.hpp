// Test fixture: a loadable package of idle tile programs on all 1472 tiles, built with the stand-in
// SDK tree, whose "run" call takes four input bytes; and the files a simulated load needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "txu_package/application.hpp"

namespace brakkel::testing {

// Built once per test binary.
const txu_package::Application& idle_application();

std::vector<std::uint8_t> sim_configuration();
std::vector<std::uint8_t> sdk_bootloader();

}  // namespace brakkel::testing
