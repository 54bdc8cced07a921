/*
 * Lays out plain files under kUsbDriver in a sandbox and reads them back; a read that yields
 * nothing gives "<missing>", which stays distinct from the empty text that bind and unbind start
 * with.
 */
#include "tests/support/usb_driver.hpp"

namespace testsupport {

void put_usb_driver(const Sandbox& box, const std::vector<std::string>& devices,
                    std::string_view authorized) {
  box.write(std::string(kUsbDriver) + "/bind", "");
  box.write(std::string(kUsbDriver) + "/unbind", "");
  for (const std::string& device : devices) {
    box.write(std::string(kUsbDriver) + "/" + device + "/authorized", authorized);
  }
}

std::string usb_driver_file(const Sandbox& box, std::string_view rel) {
  return box.read(std::string(kUsbDriver) + "/" + std::string(rel)).value_or("<missing>");
}

}  // namespace testsupport
