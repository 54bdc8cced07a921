#include "devctl/device_info.hpp"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "devctl/bounded_string.hpp"
#include "util/file.hpp"
#include "util/report.hpp"

namespace devctl {
namespace {

// Field widths of one device line, terminating NUL included; a longer field is not taken.
constexpr size_t kTypeSize = 2, kIdSize = 5, kTextSize = 128, kDevNumSize = 20, kAuxSize = 2;

bool is_null_text(const char* text) { return ::strcasecmp(text, "(null)") == 0; }

// The name shown for a device: "unknown" without a name, else qualifier_name, else the name;
// leading white space removed.
std::string display_name(const char* name, const char* qualifier) {
  std::string display;
  if (is_null_text(name)) {
    display = "unknown";
  } else if (!is_null_text(qualifier)) {
    display = std::string(qualifier) + "_" + name;
  } else {
    display = name;
  }
  display.erase(0, display.find_first_not_of(" \t\n\v\f\r"));
  return display;
}

}  // namespace

std::vector<devinfo_record> devctl_xml_read_sys_devinfo(const std::string& path) {
  util::File file = util::open_file(path, "r");
  if (!file) {
    util::report(util::Kind::error, "%s: open device sysfile failed\n",
                 "devctl_xml_read_sys_devinfo");
    return {};
  }
  std::vector<devinfo_record> records;
  // A line longer than the buffer is read on as a line of its own, as the kernel never writes
  // one that long.
  char line[2048];
  try {
    while (std::fgets(line, sizeof line, file.get())) {
      char type[kTypeSize], pid[kIdSize], vid[kIdSize], name[kTextSize], qualifier[kTextSize],
          serial[kTextSize], dev_num[kDevNumSize], aux[kAuxSize];
      const std::array<FieldBuffer, 8> fields = {{{type, sizeof type},
                                                  {pid, sizeof pid},
                                                  {vid, sizeof vid},
                                                  {name, sizeof name},
                                                  {qualifier, sizeof qualifier},
                                                  {serial, sizeof serial},
                                                  {dev_num, sizeof dev_num},
                                                  {aux, sizeof aux}}};
      scan_fields(line, '#', fields);
      long type_value = std::strtol(type, nullptr, 10);
      if (type_value < 1) continue;

      devinfo_record rec{};
      rec.type = static_cast<int32_t>(type_value);
      rec.pid = static_cast<uint32_t>(std::strtoul(pid, nullptr, 16));
      rec.vid = static_cast<uint32_t>(std::strtoul(vid, nullptr, 16));
      copy_bounded(rec.name, sizeof rec.name, name);
      copy_bounded(rec.qualifier, sizeof rec.qualifier, qualifier);
      copy_bounded(rec.serial, sizeof rec.serial, serial);
      copy_bounded(rec.dev_num, sizeof rec.dev_num, dev_num);
      rec.aux = static_cast<int32_t>(std::strtol(aux, nullptr, 10));
      copy_bounded(rec.display, sizeof rec.display, display_name(rec.name, rec.qualifier));
      records.push_back(rec);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the list is given up whole rather than handed out incomplete.
    return {};
  }
  return records;
}

}  // namespace devctl
