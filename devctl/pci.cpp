#include "devctl/pci.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/paths.hpp"
#include "devctl/policy_file.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"
#include "util/report.hpp"
#include "util/shell.hpp"

namespace devctl {

namespace {

// PCI class codes: base class in the high byte, subclass in the low byte.
struct PciCode {
  std::string_view class_name;
  int code;
};
// The longest piece of an output line that devctl_run_lines appends as one string.
constexpr size_t kPieceLimit = 4094;

constexpr PciCode pci_codes[] = {
    {"IEEE1394", 0x0c00},           // serial bus controller, IEEE 1394
    {"pcmcia", 0x0605},             // bridge, PCMCIA
    {"scsi_raid", 0x0100},          // mass storage controller, SCSI
    {"floopy_drive", 0x0102},       // mass storage controller, floppy disk
    {"multi_serial_card", 0x0702},  // communication controller, multiport serial
};

// One line of lsblk's inverse tree, drawn with --ascii so that it reads the same in every
// locale: `depth` tree levels ("| " or "  " each, the last "|-" or "`-"), then the name and the
// other columns.
struct TreeLine {
  size_t depth = 0;
  std::string_view name, type;
  bool root = false;  // mounted on /
};

std::optional<TreeLine> tree_line(std::string_view line) {
  TreeLine out;
  while (line.starts_with("| ") || line.starts_with("  ")) {
    line.remove_prefix(2);
    ++out.depth;
  }
  if (line.starts_with("|-") || line.starts_with("`-")) {
    line.remove_prefix(2);
    ++out.depth;
  } else if (out.depth > 0) {
    return std::nullopt;
  }
  out.root = line.size() >= 3 && line.ends_with(" /");
  size_t end = line.find(' ');
  out.name = line.substr(0, end);
  if (end == std::string_view::npos || out.name.empty()) return std::nullopt;
  line.remove_prefix(end);
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  out.type = line.substr(0, line.find(' '));
  return out;
}

// The sysfs paths of the disks that carry the root file system, from lsblk's inverse tree: the
// root line and the lines of its tree up to the next top-level entry. Nullopt when they cannot
// be told: no root line, a line of its tree that cannot be read, no disk in it, or a disk
// without a sysfs path.
std::optional<std::vector<std::string>> root_disk_paths() {
  std::vector<std::string> lines;
  devctl_run_lines("lsblk --inverse --ascii -o NAME,TYPE,MOUNTPOINT", lines);
  std::vector<std::string> paths;
  bool in_root_tree = false;
  for (const std::string& text : lines) {
    std::optional<TreeLine> line = tree_line(text);
    if (!line) {
      if (in_root_tree) return std::nullopt;
      continue;
    }
    in_root_tree = line->root || (in_root_tree && line->depth > 0);
    if (!in_root_tree || line->type != "disk") continue;
    std::vector<std::string> found;
    // The name is the device's, chosen by whoever made it: one word for the shell.
    devctl_run_lines("find /sys/devices -name " + util::shell_quote(std::string(line->name)),
                     found);
    if (found.empty()) return std::nullopt;
    paths.push_back(found.front());
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

}  // namespace

int devctl_pci_class_of(unsigned int dev_class) {
  if (dev_class >= device_class_names.size()) return 0;
  for (const PciCode& entry : pci_codes) {
    if (device_class_names[dev_class] == entry.class_name) return entry.code;
  }
  return 0;
}

void devctl_run_lines(const std::string& command, std::vector<std::string>& lines) {
  util::Pipe out = util::open_pipe(command, "r");
  if (!out) return;
  std::string piece;
  for (int ch; (ch = std::getc(out.get())) != EOF;) {
    if (ch == '\n') {
      lines.push_back(std::move(piece));
      piece.clear();
      continue;
    }
    // A piece is full only when the line goes on past it: a line of exactly kPieceLimit
    // characters stays whole.
    if (piece.size() == kPieceLimit) {
      lines.push_back(std::move(piece));
      piece.clear();
    }
    piece += static_cast<char>(ch);
  }
  if (!piece.empty()) lines.push_back(std::move(piece));
}

int devctl_remove_pci_device(int dev_class) {
  int code = devctl_pci_class_of(static_cast<unsigned int>(dev_class));
  if (code == 0) return 0;

  char search[128];
  std::snprintf(search, sizeof search, "grep -n -r %#06x %s 2>/dev/null | grep class", code,
                base::kPciRootBridgeDir);
  std::vector<std::string> matches;
  devctl_run_lines(search, matches);
  // A match reads <device directory>/class:1:<class value>.
  size_t at = matches.empty() ? std::string::npos : matches.front().find("class");
  if (at == std::string::npos) return 0;
  std::string device_dir = matches.front().substr(0, at);

  // A SCSI or RAID controller may carry the root file system's disk; when that cannot be told,
  // the controller stays.
  if (device_class_names[static_cast<size_t>(dev_class)] == "scsi_raid") {
    std::optional<std::vector<std::string>> root_disks = root_disk_paths();
    if (!root_disks) return -1;
    for (const std::string& path : *root_disks) {
      if (path.starts_with(device_dir)) return -1;
    }
  }

  std::string remove_file = device_dir + "remove";
  // The line shows the command as its readers have always parsed it; the shell gets the path
  // quoted.
  util::report(util::Kind::progress, "remove pci cmd is echo 1 > %s\n", remove_file.c_str());
  std::fflush(stdout);
  // Closing the pipe waits for the command; its status does not matter.
  std::ignore = util::open_pipe("echo 1 > " + util::shell_quote(remove_file), "r");
  return 0;
}

namespace {

bool lower_hex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

bool devctl_pci_address_valid(std::string_view a) {
  // dddd:bb:dd.f
  if (a.size() != 12 || a[4] != ':' || a[7] != ':' || a[10] != '.') return false;
  if (!lower_hex(a.substr(0, 4)) || !lower_hex(a.substr(5, 2)) || !lower_hex(a.substr(8, 2)) ||
      !lower_hex(a.substr(11, 1)))
    return false;
  return std::strtoul(std::string(a.substr(8, 2)).c_str(), nullptr, 16) <= 0x1f && a[11] >= '0' &&
         a[11] <= '7';
}

std::optional<SysfsWrite> devctl_remove_pci_address_plan(std::string_view address) {
  constexpr const char* op = "devctl_remove_pci_address";
  std::string name(address);
  if (!devctl_pci_address_valid(address)) {
    util::report(util::Kind::error, "%s: %s is not a PCI address\n", op, name.c_str());
    return std::nullopt;
  }
  // The bus lists each device as a link to its directory in the device tree, which the root
  // disk's sysfs path is compared with.
  char resolved[PATH_MAX];
  std::string link = std::string(base::kPciDevicesDir) + "/" + name;
  struct stat st;
  if (::realpath(link.c_str(), resolved) == nullptr || ::stat(resolved, &st) != 0 ||
      !S_ISDIR(st.st_mode) || !std::string_view(resolved).starts_with(base::kPciDeviceTreePrefix)) {
    util::report(util::Kind::error, "%s: no PCI device %s\n", op, name.c_str());
    return std::nullopt;
  }
  std::string device_dir = std::string(resolved) + "/";
  std::optional<std::vector<std::string>> root_disks = root_disk_paths();
  if (!root_disks) {
    util::report(util::Kind::error,
                 "%s: the disks of the root file system cannot be told, %s stays\n", op,
                 name.c_str());
    return std::nullopt;
  }
  for (const std::string& path : *root_disks) {
    if (path.starts_with(device_dir)) {
      util::report(util::Kind::error, "%s: %s carries the disk of the root file system, it stays\n",
                   op, name.c_str());
      return std::nullopt;
    }
  }
  return SysfsWrite{device_dir + "remove", "1"};
}

int devctl_remove_pci_address(std::string_view address) {
  std::optional<SysfsWrite> plan = devctl_remove_pci_address_plan(address);
  if (!plan) return -1;
  std::optional<ssize_t> written = util::write_existing_file(plan->path, plan->text);
  if (!written || *written < 0) {
    util::report(util::Kind::error, "devctl_remove_pci_address: write %s failed: %s\n",
                 plan->path.c_str(), std::strerror(errno));
    return -1;
  }
  return 0;
}

int rescan_pci_device() {
  if (std::system((std::string("echo 1 > ") + base::kPciRescanPath).c_str()) == -1) {
    util::report(util::Kind::progress, "rescan_pci_device system() error\n");
    return -1;
  }
  return 0;
}

}  // namespace devctl
