// Forbidding or allowing a single USB device through its sysfs authorisation attribute, with an
// optional rebind of one of its interfaces, and the library's time stamps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "devctl/usb_bind.hpp"

namespace devctl {

// Writes the decimal text of `authorized` (at most three characters; the kernel reads 0 as
// forbid, 1 as allow) to the authorized file of USB device `dev_num` (such as 1-1.2). 0 on
// success; -1 with a message on standard error for a missing or empty `dev_num`, one with a
// character outside letters, digits, '-', '.' and '_', or a file that cannot be opened or
// written.
int devctl_xml_set_authorized(const char* dev_num, int authorized);

// The write that devctl_xml_set_authorized(`dev_num`, `authorized`) makes; nullopt for a name
// that it refuses.
std::optional<SysfsWrite> devctl_set_authorized_plan(std::string_view dev_num, int authorized);

// Like devctl_xml_set_authorized, with '_' refused in `dev_num`; then, when `authorized` is not
// 0, writes interface `dev_sub_num` (such as 1-1:1.0) to driver `driver_name`'s unbind and then
// its bind file. Refuses, writing nothing, a missing or empty argument or a `driver_name`
// outside letters, digits, '_' and '-', or a `dev_sub_num` outside letters, digits, ':', '-'
// and '.'. 0 when the authorized file was written, -1 otherwise; the rebind goes ahead either
// way and its failures are only reported.
int devctl_xml_set_authorized_sm(const char* dev_num, int authorized, const char* dev_sub_num,
                                 const char* driver_name);

// The local time as "YYYY-MM-DD hh:mm:ss"; nullopt when the clock cannot be read. Sets the
// process's locale from the environment first, which stays in force.
std::optional<std::string> devctl_current_time();

}  // namespace devctl
