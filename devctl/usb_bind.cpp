#include "devctl/usb_bind.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "util/fd.hpp"
#include "util/file.hpp"

namespace devctl {
namespace {

constexpr const char kOp[] = "devctl_xml_write_bind_unbind";
// The authorized path is formatted into a buffer of this size; a longer path is cut.
constexpr size_t kPathMax = 4096;

std::string authorized_file(std::string_view dev_num) {
  std::string path = std::string(usb_driver_dir) + std::string(dev_num) + "/authorized";
  if (path.size() > kPathMax - 1) path.resize(kPathMax - 1);
  return path;
}

bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The driver's bind and unbind files are written as text streams; the kernel answers a refused
// name with a write error that is deliberately not examined.
bool write_driver_file(const std::string& path, std::string_view dev_num) {
  util::File f = util::open_file(path, "w");
  if (!f) return false;
  std::ignore = std::fwrite(dev_num.data(), 1, dev_num.size(), f.get());
  return true;
}

}  // namespace

bool usb_dev_num_allowed(std::string_view dev_num) {
  for (char c : dev_num) {
    if (!allowed_char(c)) return false;
  }
  return true;
}

int devctl_xml_write_bind_unbind(const char* dev_num, int bind, int authorise) {
  if (dev_num == nullptr || *dev_num == '\0') {
    std::fprintf(stderr, "%s: dev_num is invalid\n", kOp);
    return -1;
  }
  std::string_view name(dev_num);
  if (!usb_dev_num_allowed(name)) {
    std::fprintf(stderr, "%s: dev_num contains invalid character\n", kOp);
    return -1;
  }
  if (bind == 0) {
    if (!write_driver_file(std::string(usb_driver_dir) + "unbind", name)) {
      std::fprintf(stderr, "%s: write usb unbind file failed\n", kOp);
      return -1;
    }
    return 0;
  }
  if (!write_driver_file(std::string(usb_driver_dir) + "bind", name)) {
    std::fprintf(stderr, "%s: write usb bind file failed\n", kOp);
    return -1;
  }
  if (authorise == 0) return 0;
  util::Fd fd(::open(authorized_file(name).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, "%s: open sys_authorize failed\n", kOp);
    return -1;
  }
  std::ignore = ::write(fd.get(), "1", 1);
  return 0;
}

std::vector<SysfsWrite> devctl_bind_unbind_plan(std::string_view dev_num, int bind, int authorise) {
  std::string name(dev_num);
  if (name.empty() || !usb_dev_num_allowed(name)) return {};
  if (bind == 0) return {{std::string(usb_driver_dir) + "unbind", name}};
  std::vector<SysfsWrite> plan{{std::string(usb_driver_dir) + "bind", name}};
  if (authorise != 0) plan.push_back({authorized_file(name), "1"});
  return plan;
}

}  // namespace devctl
