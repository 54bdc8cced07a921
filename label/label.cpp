#include "label/label.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_utils.h"
#include "platform/scene.h"

namespace label {
namespace {

constexpr size_t kReadBuffer = 256;
constexpr size_t kFieldLimit = 256;

int hand_out(std::string_view text, std::string& out) {
  out.assign(text);
  return 0;
}

bool is_one_of(const std::string& value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

int set_field(const std::string& path, const std::string& value, char selector,
              std::initializer_list<std::string_view> accepted) {
  if (!is_one_of(value, accepted)) {
    errno = EINVAL;
    return -1;
  }
  std::string current;
  int length = label_read(path, current);
  if (length < 0) return -1;
  if (length == 0 || std::count(current.begin(), current.end(), ':') != 2) {
    errno = EINVAL;
    return -1;
  }
  auto updated = label_replace_field(selector, value, current, length);
  if (!updated) {
    errno = EINVAL;
    return -1;
  }
  // A longer value can push the label past what a read takes: written, it would be cut and
  // every later read of the file would fail. The label stays as it was instead.
  if (updated->size() >= kReadBuffer) {
    errno = ERANGE;
    return -1;
  }
  return label_write(path, *updated);
}

int set_path(const std::string& path, const std::string& value, FieldSetter setter) {
  if (!path_is_dir(path.c_str())) return setter(path, value);
  platform::FileList list(path);
  int result = 0;
  for (int i = 0; i < list.size(); ++i) {
    result = setter(list[i], value);
    if (result < 0) std::fprintf(stderr, "%s: %s\n", list[i], std::strerror(errno));
  }
  return result;
}

}  // namespace

int label_read(const std::string& path, std::string& label) {
  std::array<char, kReadBuffer> buf{};
  ssize_t n = lgetxattr(path.c_str(), kXattrName, buf.data(), kReadBuffer - 1);
  if (n >= 0) {
    // The value is used as a C text: it ends at its first NUL, if it holds one.
    label.assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
    return static_cast<int>(n);
  }
  if (errno != ENODATA) return -1;
  label.assign(kUnlabelled);
  return static_cast<int>(kUnlabelled.size());
}

int label_read_role(const std::string& path, std::string& out) {
  std::string label;
  if (label_read(path, label) < 0) return -1;
  auto first = label.find(':');
  if (first == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return hand_out(std::string_view(label).substr(0, first), out);
}

int label_read_filepro(const std::string& path, std::string& out) {
  std::string label;
  if (label_read(path, label) < 0) return -1;
  auto first = label.find(':');
  if (first == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  auto last = label.rfind(':');
  std::string_view view(label);
  if (first == last) return hand_out(view.substr(first + 1), out);
  return hand_out(view.substr(first + 1, last - first - 1), out);
}

int label_read_exectl(const std::string& path, std::string& out) {
  std::string label;
  if (label_read(path, label) < 0) return -1;
  auto last = label.rfind(':');
  if (last == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return hand_out(std::string_view(label).substr(last + 1), out);
}

int label_write(const std::string& path, std::string_view label) {
  size_t size = strnlen(label.data(), std::min(label.size(), kReadBuffer));
  return lsetxattr(path.c_str(), kXattrName, label.data(), size, 0) == 0 ? 0 : -1;
}

std::optional<std::string> label_replace_field(char selector, std::string_view value,
                                               std::string_view label, int length) {
  if (length <= 0) return std::nullopt;
  label = label.substr(0, std::min(label.size(), static_cast<size_t>(length)));
  auto first = label.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = label.find(':', first + 1);
  if (second == std::string_view::npos || label.find(':', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view fields[3] = {label.substr(0, first), label.substr(first + 1, second - first - 1),
                                label.substr(second + 1)};
  if (selector == 'i') {
    fields[0] = value;
  } else if (selector == 'p') {
    fields[1] = value;
  } else {
    return std::nullopt;
  }
  std::string result;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) result += ':';
    auto field = fields[i];
    result.append(field.data(), strnlen(field.data(), std::min(field.size(), kFieldLimit)));
  }
  return result;
}

int label_set_role(const std::string& path, const std::string& value) {
  return set_field(path, value, 'i', {"secadm", "audadm", "none"});
}

int label_set_filepro(const std::string& path, const std::string& value) {
  return set_field(path, value, 'p', {"readonly", "verify", "none"});
}

int label_set_exectl(const std::string& path, const std::string& value) {
  if (value == "unknown") return halvo_scene_exectl_xattr_clear(path.c_str());
  if (is_one_of(value, {"original", "verified", "quorin", "parent", "script", "trusted"})) {
    return halvo_scene_exectl_xattr_set(path.c_str());
  }
  errno = EINVAL;
  return -1;
}

int label_set_role_path(const std::string& path, const std::string& value) {
  return set_path(path, value, label_set_role);
}

int label_set_filepro_path(const std::string& path, const std::string& value) {
  return set_path(path, value, label_set_filepro);
}

int label_set_exectl_path(const std::string& path, const std::string& value) {
  return set_path(path, value, label_set_exectl);
}

}  // namespace label
