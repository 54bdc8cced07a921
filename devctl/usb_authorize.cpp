/*
 * Builds a sysfs path from a device or driver name and writes a short text to it. Both setters
 * check their string arguments before the first write, so a refused argument leaves sysfs
 * untouched. The plain setter and its plan share the path and text helpers, so a dry run shows
 * what a real run would write. The rebinding variant goes on to write an interface name to a
 * driver's unbind and bind files, and reports the authorisation result at the end. The time stamp
 * function stands apart from all this.
 */
#include "devctl/usb_authorize.hpp"

#include <clocale>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/paths.hpp"
#include "devctl/usb_bind.hpp"
#include "util/file.hpp"
#include "util/report.hpp"

namespace devctl {

namespace {

// Cuts an overlong path at its end, so the characters of the attribute or file name in `suffix`
// are the first to go.
std::string sysfs_path(std::string_view prefix, std::string_view name, std::string_view suffix) {
  std::string path = std::string(prefix) + std::string(name) + std::string(suffix);
  if (path.size() > base::kAuthorizePathLimit) path.resize(base::kAuthorizePathLimit);
  return path;
}

// Compares with ASCII ranges, so the answer stays the same under the locale that
// devctl_current_time() puts in force; std::isalnum's could change with it.
bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Device names of the rebinding variant: no underscore.
bool sm_dev_num_allowed(std::string_view text) {
  for (char c : text) {
    if (!is_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// This name becomes a directory in the path of the bind and unbind files. Without '/' and '.' it
// stays one component below the drivers directory. An empty name passes, so the caller has to
// refuse it first.
bool driver_name_allowed(std::string_view text) {
  for (char c : text) {
    if (!is_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Allows ':' because interface names such as 1-1:1.0 contain it. This text is written into a file
// and is not part of a path.
bool dev_sub_num_allowed(std::string_view text) {
  for (char c : text) {
    if (!is_alnum(c) && c != ':' && c != '-' && c != '.') return false;
  }
  return true;
}

bool absent_or_empty(const char* text) { return text == nullptr || *text == '\0'; }

// The "%d" text of `authorized` as a 4-byte buffer holds it: at most three characters.
std::string authorized_text(int authorized) {
  // Three characters and the NUL fill the buffer: 1 gives "1", -10 gives "-10", and 1234 is cut to
  // "123".
  char text[4];
  std::snprintf(text, sizeof text, "%d", authorized);
  return text;
}

std::string authorized_path(std::string_view dev_num) {
  return sysfs_path(std::string(base::kUsbDriverDir) + "/", dev_num, "/authorized");
}

// Writes `text` to the driver's `file` (unbind or bind), reporting only a failed open.
void write_driver_file(std::string_view driver_name, const char* file, std::string_view text) {
  constexpr const char* op = "devctl_xml_set_authorized_sm";
  std::string path =
      sysfs_path(std::string(base::kUsbDriversDir) + "/", driver_name, std::string("/") + file);
  if (!util::write_existing_file(path, text)) {
    util::report(util::Kind::error, "%s, open %s path failed\n", op, file);
  }
}

}  // namespace

// The null test has to stay ahead of the character check, which takes a string_view and cannot be
// given a null pointer.
int devctl_xml_set_authorized(const char* dev_num, int authorized) {
  constexpr const char* op = "devctl_xml_set_authorized";
  if (absent_or_empty(dev_num)) {
    util::report(util::Kind::error, "%s: dev_num is NULL or empty\n", op);
    return -1;
  }
  if (!usb_dev_num_allowed(dev_num)) {
    util::report(util::Kind::error, "%s: dev_num contains invalid character\n", op);
    return -1;
  }
  std::string path = authorized_path(dev_num);
  // An empty optional means that the file could not be opened, a negative count that the write
  // failed; each gets its own message.
  std::optional<ssize_t> written = util::write_existing_file(path, authorized_text(authorized));
  if (!written) {
    util::report(util::Kind::error, "%s: open %s failed\n", op, path.c_str());
    return -1;
  }
  // A short write still counts: the kernel takes what it reads as the value.
  if (*written < 0) {
    util::report(util::Kind::error, "%s: write failed\n", op);
    return -1;
  }
  return 0;
}

// The driver and interface names are required even when `authorized` is 0 and no rebind follows: a
// null `driver_name` then still gives -1 with nothing written.
int devctl_xml_set_authorized_sm(const char* dev_num, int authorized, const char* dev_sub_num,
                                 const char* driver_name) {
  constexpr const char* op = "devctl_xml_set_authorized_sm";
  if (absent_or_empty(dev_num)) {
    util::report(util::Kind::error, "%s: dev_num is NULL or empty\n", op);
    return -1;
  }
  if (!sm_dev_num_allowed(dev_num)) {
    util::report(util::Kind::error, "%s: dev_num contains invalid character\n", op);
    return -1;
  }
  if (absent_or_empty(driver_name)) {
    util::report(util::Kind::error, "%s: invalid driver_name\n", op);
    return -1;
  }
  if (!driver_name_allowed(driver_name)) {
    util::report(util::Kind::error, "%s: driver_name contains invalid characters\n", op);
    return -1;
  }
  if (absent_or_empty(dev_sub_num)) {
    util::report(util::Kind::error, "%s: invalid dev_sub_num\n", op);
    return -1;
  }
  if (!dev_sub_num_allowed(dev_sub_num)) {
    util::report(util::Kind::error, "%s: dev_sub_num contains invalid characters\n", op);
    return -1;
  }

  // Holds the outcome of the authorisation write until after the rebind, which a failure here must
  // not skip.
  int result = 0;
  std::string path = authorized_path(dev_num);
  std::optional<ssize_t> written = util::write_existing_file(path, authorized_text(authorized));
  if (!written) {
    util::report(util::Kind::error, "%s, open authorized path failed\n", op);
    result = -1;
  } else if (*written < 0) {
    util::report(util::Kind::error, "%s, write to authorized failed\n", op);
    result = -1;
  }
  // Once authorisation is withdrawn, the kernel drops the device's configuration, and with it the
  // interface a rebind would name. Any value other than 0 goes on to the rebind.
  if (authorized == 0) return result;

  // The interface is taken through its driver again whatever became of the authorisation.
  write_driver_file(driver_name, "unbind", dev_sub_num);
  // Has to follow the unbind, because the kernel refuses to bind an interface that still has a
  // driver.
  write_driver_file(driver_name, "bind", dev_sub_num);
  return result;
}

// Touches no file. The name test must match the setter's, or the plan would list a write that the
// setter refuses.
std::optional<SysfsWrite> devctl_set_authorized_plan(std::string_view dev_num, int authorized) {
  if (dev_num.empty() || !usb_dev_num_allowed(dev_num)) return std::nullopt;
  return SysfsWrite{authorized_path(dev_num), authorized_text(authorized)};
}

std::optional<std::string> devctl_current_time() {
  std::setlocale(LC_ALL, "");
  std::time_t now = std::time(nullptr);
  // std::time reports failure as -1, so a clock set before 1970 also counts as unreadable.
  if (now < 0) return std::nullopt;
  std::tm local{};
  if (!::localtime_r(&now, &local)) return std::nullopt;
  char text[125];
  // With a four-digit year the text has 19 characters, well within the buffer, so `n` is its full
  // length.
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace devctl
