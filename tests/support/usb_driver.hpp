// The usb driver's files in a sandbox, where device control binds, unbinds and authorises
// devices: plain files at the driver's real path, so a test reads back what was written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace testsupport {

inline constexpr char kUsbDriver[] = "/sys/bus/usb/drivers/usb";

// Puts the driver's bind and unbind files, empty, in `box`, and for each of `devices` (ports such
// as "1-1") an authorized file holding `authorized`.
void put_usb_driver(const Sandbox& box, const std::vector<std::string>& devices,
                    std::string_view authorized);

// The content of the driver's file `rel` ("bind", "1-1/authorized") in `box`; "<missing>" when
// there is no such file.
std::string usb_driver_file(const Sandbox& box, std::string_view rel);

}  // namespace testsupport
