// Attaching USB devices to the kernel's generic usb driver, and detaching them, through sysfs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace devctl {

// One write into a sysfs file, as a dry run shows it.
struct SysfsWrite {
  std::string path;
  std::string text;
};

// True when every character of `dev_num` may appear in a USB device name that is written into
// the usb driver's sysfs files: ASCII letters, digits, '-', '.' and '_'. Anything else (a '/',
// a blank, a ':') could make the name reach another file or another device. The empty name
// passes; callers refuse it with their own message.
bool usb_dev_num_allowed(std::string_view dev_num);

// Writes `dev_num` to the usb driver's bind file (`bind` non-zero), then, with `authorise`
// non-zero, "1" to the device's authorized file; with `bind` 0 writes it to the unbind file.
// 0 when the files could be opened (whether the kernel took the name is not examined), -1
// with a message on standard error for a missing, empty or refused name or a file that could
// not be opened.
int devctl_xml_write_bind_unbind(const char* dev_num, int bind, int authorise);

// The writes that devctl_xml_write_bind_unbind(`dev_num`, `bind`, `authorise`) makes, in order;
// empty for a name that it refuses.
std::vector<SysfsWrite> devctl_bind_unbind_plan(std::string_view dev_num, int bind, int authorise);

}  // namespace devctl
