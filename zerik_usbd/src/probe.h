// The bridge's look-out commands: --probe (which attached devices look like
// a scanner, and the pipe loop-back test on one of them) and --list (the
// scanners the numbering state knows).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "device_numbers.h"

namespace zerik::usbd {

// Without `target`: lists the attached devices whose interface 0 has the
// scanner's shape; writes nothing to any device. With `target` (a port path
// such as 1-2, or VID:PID): runs the loop-back test on that device. Returns
// the exit status.
int Probe(const std::string& target, const std::vector<UsbIds>& configured, std::ostream& out);

// Every scanner the state knows, with whether it is attached now. Returns
// the exit status.
int List(const DeviceNumbers& numbers, const std::vector<UsbIds>& configured, std::ostream& out);

}  // namespace zerik::usbd
