#include "devctl/pci.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "devctl/policy_file.hpp"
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

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The disk name on a line of lsblk's inverse tree: what follows the tree-drawing character
// U+2500, whose UTF-8 form ends in the byte 0x80, up to the first blank. A line without it is
// the root line itself, a whole disk without partitions: its name starts the line.
std::string disk_name(std::string_view line) {
  size_t at = line.find('\x80');
  std::string_view rest = at == std::string_view::npos ? line : line.substr(at + 1);
  std::string name;
  for (char c : rest) {
    if (c == ' ') break;
    if (c != '\x80') name += c;
  }
  return name;
}

// The sysfs paths of the disks below the device mounted on /, as lsblk's inverse tree shows
// them: the root line, then the indented lines of its tree up to the next top-level entry.
std::vector<std::string> root_disk_paths() {
  std::vector<std::string> lines;
  devctl_run_lines("lsblk --inverse -o NAME,TYPE,MOUNTPOINT", lines);
  std::vector<std::string> paths;
  bool root_seen = false;
  for (const std::string& line : lines) {
    bool root_line = line.size() >= 3 && line.ends_with(" /");
    if (!root_line) {
      if (root_seen && line.size() >= 2 && is_ascii_letter(line[1])) break;
      if (!root_seen) continue;
    }
    if (line.find("disk") != std::string::npos) {
      std::string name = disk_name(line);
      if (!name.empty()) {
        std::vector<std::string> found;
        // The name is the device's, chosen by whoever made it: one word for the shell.
        devctl_run_lines("find /sys/devices -name " + util::shell_quote(name), found);
        if (!found.empty()) paths.push_back(found.front());
      }
    }
    root_seen = true;
  }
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
  std::snprintf(search, sizeof search,
                "grep -n -r %#06x /sys/devices/pci0000:00 2>/dev/null | grep class", code);
  std::vector<std::string> matches;
  devctl_run_lines(search, matches);
  // A match reads <device directory>/class:1:<class value>.
  size_t at = matches.empty() ? std::string::npos : matches.front().find("class");
  if (at == std::string::npos) return 0;
  std::string device_dir = matches.front().substr(0, at);

  // A SCSI or RAID controller may carry the root file system's disk.
  if (device_class_names[static_cast<size_t>(dev_class)] == "scsi_raid") {
    for (const std::string& path : root_disk_paths()) {
      if (path.starts_with(device_dir)) return -1;
    }
  }

  std::string remove_cmd = "echo 1 > " + util::shell_quote(device_dir + "remove");
  std::printf("remove pci cmd is %s\n", remove_cmd.c_str());
  std::fflush(stdout);
  // Closing the pipe waits for the command; its status does not matter.
  std::ignore = util::open_pipe(remove_cmd, "r");
  return 0;
}

int rescan_pci_device() {
  if (std::system("echo 1 > /sys/bus/pci/rescan") == -1) {
    std::puts("rescan_pci_device system() error");
    return -1;
  }
  return 0;
}

}  // namespace devctl
