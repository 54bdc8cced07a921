// The device_info line scanner: arbitrary bytes as the kernel's device list, and as one line
// scanned into fields of arbitrary small widths.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "devctl/bounded_string.hpp"
#include "devctl/device_info.hpp"
#include "fuzz/scratch.hpp"

namespace {

template <size_t N>
void check_text(const char (&field)[N]) {
  if (::strnlen(field, N) >= N) fuzz::fail("record field without its terminating NUL");
}

void read_device_list(std::string_view data) {
  static const std::string path = fuzz::scratch_dir() + "/device_info";
  fuzz::put_file(path, data);
  for (const devctl::devinfo_record& rec : devctl::devctl_xml_read_sys_devinfo(path)) {
    if (rec.type < 1) fuzz::fail("a record of a line whose type is below 1");
    check_text(rec.name);
    check_text(rec.qualifier);
    check_text(rec.serial);
    check_text(rec.dev_num);
    check_text(rec.display);
  }
}

// Each buffer is its own allocation of exactly its width, so that ASan sees a write past it.
void scan_line(FuzzedDataProvider& in) {
  char delim = in.ConsumeIntegral<char>();
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 9);
  std::vector<std::unique_ptr<char[]>> owners;
  std::vector<devctl::FieldBuffer> fields;
  for (size_t i = 0; i < count; ++i) {
    size_t size = in.ConsumeIntegralInRange<size_t>(0, 12);
    owners.push_back(std::make_unique<char[]>(size == 0 ? 1 : size));
    fields.push_back({owners.back().get(), size});
  }
  std::string line = in.ConsumeRemainingBytesAsString();
  size_t stored = devctl::scan_fields(line, delim, fields);
  if (stored > count) fuzz::fail("more fields stored than given");
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    const devctl::FieldBuffer& f = fields[i];
    if (f.size == 0) continue;
    if (devctl::field_text(f.buf, f.size).size() >= f.size) {
      fuzz::fail("field without its terminating NUL");
    }
    if (i >= stored) {
      if (f.buf[0] != '\0') fuzz::fail("a field after the last stored one is not empty");
      continue;
    }
    // A stored field holds the next run of the line up to the delimiter, NUL bytes and all.
    size_t end = std::min(line.find(delim, pos), line.size());
    std::string_view run = std::string_view(line).substr(pos, end - pos);
    if (run.empty() || run.size() >= f.size || std::memcmp(f.buf, run.data(), run.size()) != 0) {
      fuzz::fail("stored field differs from its run of the line");
    }
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_device_list(bytes);
  FuzzedDataProvider in(data, size);
  scan_line(in);
  return 0;
}
