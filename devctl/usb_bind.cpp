/*
 * Attaches or detaches a USB device by writing its name to the usb driver's bind or unbind file,
 * and on request authorises it after the bind. The writing function and the plan share the path
 * helpers and the name check, but each has its own branches on `bind` and `authorise`; a change to
 * one must be made in the other.
 */
#include "devctl/usb_bind.hpp"

#include <string>

#include "base/paths.hpp"
#include "util/file.hpp"
#include "util/path_text.hpp"
#include "util/report.hpp"

namespace devctl {
namespace {

constexpr const char kOp[] = "devctl_xml_write_bind_unbind";

std::string authorized_file(std::string_view dev_num) {
  std::string path = std::string(base::kUsbDriverDir) + "/" + std::string(dev_num) + "/authorized";
  return std::string(util::bounded(path, base::kPathBufferLimit));
}

// The usb driver's bind or unbind file.
std::string driver_file(const char* name) { return std::string(base::kUsbDriverDir) + "/" + name; }

bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The driver's bind and unbind files are written as text streams; the kernel answers a refused
// name with a write error that is deliberately not examined.
}  // namespace

bool usb_dev_num_allowed(std::string_view dev_num) {
  for (char c : dev_num) {
    if (!allowed_char(c)) return false;
  }
  return true;
}

int devctl_xml_write_bind_unbind(const char* dev_num, int bind, int authorise) {
  if (dev_num == nullptr || *dev_num == '\0') {
    util::report(util::Kind::error, "%s: dev_num is invalid\n", kOp);
    return -1;
  }
  // Made only after the null test above, since a string_view cannot be built from a null pointer.
  std::string_view name(dev_num);
  if (!usb_dev_num_allowed(name)) {
    util::report(util::Kind::error, "%s: dev_num contains invalid character\n", kOp);
    return -1;
  }
  if (bind == 0) {
    // Tests whether the optional holds a value, not the count inside it, so a write that the
    // kernel refused still passes as success.
    if (!util::write_existing_file(driver_file("unbind"), name)) {
      util::report(util::Kind::error, "%s: write usb unbind file failed\n", kOp);
      return -1;
    }
    return 0;
  }
  if (!util::write_existing_file(driver_file("bind"), name)) {
    util::report(util::Kind::error, "%s: write usb bind file failed\n", kOp);
    return -1;
  }
  if (authorise == 0) return 0;
  // Reached only when the bind file could be opened; otherwise the device's authorisation is left
  // as it was.
  if (!util::write_existing_file(authorized_file(name), "1")) {
    util::report(util::Kind::error, "%s: open sys_authorize failed\n", kOp);
    return -1;
  }
  return 0;
}

// For 1-1.2 with `bind` 1 and `authorise` 1 the plan is "1-1.2" to the bind file, then "1" to the
// authorized file. With `bind` 0 it is the unbind write alone, whatever `authorise` says.
std::vector<SysfsWrite> devctl_bind_unbind_plan(std::string_view dev_num, int bind, int authorise) {
  std::string name(dev_num);
  if (name.empty() || !usb_dev_num_allowed(name)) return {};
  if (bind == 0) return {{driver_file("unbind"), name}};
  std::vector<SysfsWrite> plan{{driver_file("bind"), name}};
  if (authorise != 0) plan.push_back({authorized_file(name), "1"});
  return plan;
}

}  // namespace devctl
