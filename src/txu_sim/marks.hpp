// The device side of the host synchronization marks: a mark that the host stores into one of
// the two mark registers is acknowledged (the register cleared to 0) as its MarkRegister record
// says.
#pragma once

namespace txu_sim {

class Device;

void install_mark_hooks(Device& device);

}  // namespace txu_sim
