/*
 * Reads module status numbers from files, and rewrites one field of the security label a file
 * carries as an extended attribute. Both item getters share one parser; set and clear share one
 * path that reads, parses, changes, formats and writes back. The status files are read afresh on
 * each call.
 */
#include "platform/scene.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/label_format.hpp"
#include "base/paths.hpp"
#include "util/file.hpp"

namespace {

int nth_status_item(int item) {
  if (item < 0) return -1;
  auto text = util::read_small_file(base::kModuleStatusItemsPath);
  if (!text) return -1;
  std::istringstream in(*text);
  long value = 0;
  // The values before the wanted one are read and dropped: item 2 takes three reads. Too few
  // numbers, or a word that is no number, gives -1.
  for (int i = 0; i <= item; ++i) {
    if (!(in >> value)) return -1;
  }
  return static_cast<int>(value);
}

// Rewrites the exectl field of the link-or-file's own label.
int set_exectl_field(const char* path, const char* value) {
  // The read is offered one byte less than the buffer, so labels of up to 255 bytes fit; a longer
  // one fails with ERANGE.
  char buf[256] = {};
  std::string label;
  ssize_t n = lgetxattr(path, base::kLabelXattrName, buf, sizeof buf - 1);
  if (n >= 0) {
    label.assign(buf, static_cast<size_t>(n));
  } else if (errno == ENODATA) {
    label = base::kUnlabelled;
  } else {
    return -1;
  }
  auto fields = base::parse_label(label);
  if (!fields || !fields->exact) {
    errno = EINVAL;
    return -1;
  }
  (*fields)[base::LabelField::exectl] = value;
  label = base::format_label(*fields);
  // A label longer than one read takes would make every later read of the file fail with
  // ERANGE; the label stays as it was instead.
  if (label.size() >= sizeof buf) {
    errno = ERANGE;
    return -1;
  }
  return lsetxattr(path, base::kLabelXattrName, label.data(), label.size(), 0) == 0 ? 0 : -1;
}

}  // namespace

extern "C" int halvo_scene_getstatus(void) {
  auto text = util::read_small_file(base::kModuleStatusPath);
  if (!text) return 0;
  return static_cast<int>(std::strtol(text->c_str(), nullptr, 10));
}

extern "C" int halvo_scene_get_module_status(int item) { return nth_status_item(item); }

extern "C" int halvo_scene_get_sm_status(int item) { return nth_status_item(item); }

extern "C" int halvo_scene_exectl_xattr_set(const char* path) {
  return set_exectl_field(path, "original");
}

extern "C" int halvo_scene_exectl_xattr_clear(const char* path) {
  return set_exectl_field(path, "unknown");
}
