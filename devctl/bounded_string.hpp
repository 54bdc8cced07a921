// Text handling for the fixed-size fields of the device-control records and files: scanning
// delimited fields into bounded buffers, and copying or rendering text cut to a field's width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace devctl {

// One destination of scan_fields(): `size` bytes at `buf`, room for size - 1 characters and
// the terminating NUL.
struct FieldBuffer {
  char* buf;
  size_t size;
};

// Scans `line` as a run of fields, each a non-empty run of characters other than `delim`
// followed by `delim` (the scanf pattern "%[^#]#" repeated). Every buffer is cleared first.
// Scanning stops at the first field that is empty or longer than its buffer (that field and
// all after it stay empty) and after a field that is not followed by `delim`. Returns the
// number of fields stored.
size_t scan_fields(std::string_view line, char delim, std::span<const FieldBuffer> fields);

// Copies `src` into `dest` of `size` bytes, cut to size - 1 characters, and zero-fills the
// rest of `dest`.
void copy_bounded(char* dest, size_t size, std::string_view src);

// The text held by a fixed field of `size` bytes, which may lack its terminating NUL.
std::string_view field_text(const char* field, size_t size);

// A request of the policy or of the module (both carry these fields alike) for the one USB
// device `pid`:`vid` with `serial`, asking for `perm`.
template <typename Request>
Request device_request(uint32_t pid, uint32_t vid, std::string_view serial, int32_t perm) {
  Request req{};
  req.dev_class = 0;
  req.usb_class = 0;
  req.pid = pid;
  req.vid = vid;
  req.perm = perm;
  copy_bounded(req.serial, sizeof req.serial, serial);
  return req;
}

}  // namespace devctl
