/*
 * Takes each listed device through the policy file, the kernel module and the USB bus, dropping it
 * at its first failure and going on with the next device. The policy request built from a record
 * also supplies the serial for the kernel message, so both carry the same text.
 */
#include "dinit/init_devctl.hpp"

#include <cstdio>

#include "devctl/bounded_string.hpp"
#include "devctl/device_info.hpp"
#include "devctl/policy_file.hpp"
#include "devctl/usb_bind.hpp"
#include "util/report.hpp"

namespace dinit {
namespace {

using namespace devctl;

// The record's texts are fixed-size arrays, so each is read with its own size as the bound, and
// the display text is copied within the size of its destination.
devctl_perm_request perm_request(const devinfo_record& dev) {
  auto req = device_request<devctl_perm_request>(dev.pid, dev.vid,
                                                 field_text(dev.serial, sizeof dev.serial), 1);
  req.special_type = dev.type;
  copy_bounded(req.display, sizeof req.display, field_text(dev.display, sizeof dev.display));
  return req;
}

constexpr const char kAddFailed[] = "add device to xml failed, pid = %u, vid = %u, serial = %s\n";
constexpr const char kSendFailed[] =
    "send device to kernel failed, pid = %u, vid = %u, serial = %s\n";
constexpr const char kBindFailed[] = "bind device failed, pid = %u, vid = %u, serial = %s\n";

// Each format must take pid, vid and serial in this order; the compiler cannot check a format
// passed as a pointer.
void report(const char* format, const devctl_perm_request& req) {
  util::report(util::Kind::error, format, req.pid, req.vid, req.serial);
}

}  // namespace

void init_devctl(const std::optional<NetlinkEndpoint>& endpoint) {
  std::vector<devinfo_record> devices = devctl_xml_read_sys_devinfo();
  // With no device listed, the policy file is not created either.
  if (devices.empty()) return;
  // On a fresh system the first add would only create the policy file and fail; create it
  // first so that the first device is registered like the others.
  devctl_xml_ensure_policy_file();
  for (const devinfo_record& dev : devices) {
    devctl_perm_request req = perm_request(dev);
    if (devctl_xml_add_perm(&req) != 0) {
      report(kAddFailed, req);
      continue;
    }
    auto kreq = device_request<kernel_device_request>(dev.pid, dev.vid, req.serial, 1);
    if (communicate_with_kernel(kMsgAnnounceDevice, &kreq, endpoint) != 0) {
      report(kSendFailed, req);
      continue;
    }
    // An empty or refused device name also ends up here as a bind failure, by which time the
    // policy entry and the announcement have been made.
    if (devctl_xml_write_bind_unbind(dev.dev_num, /*bind=*/1, /*authorise=*/1) != 0) {
      report(kBindFailed, req);
    }
  }
}

}  // namespace dinit
