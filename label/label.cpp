#include "label/label.hpp"

#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/label_format.hpp"
#include "base/paths.hpp"
#include "label/field_change.hpp"
#include "platform/scene.h"
#include "util/path_text.hpp"

namespace label {
namespace {

constexpr size_t kReadBuffer = 256;
// What a field of a label built anew holds at most.
constexpr size_t kFieldLimit = 256;

// The label with `field` replaced by `value`; nullopt when the first `length` bytes of `label` do
// not hold exactly three fields. Each field is kept as a buffer of kFieldLimit + 1 bytes holds it.
std::optional<std::string> replace_field(LabelField field, std::string_view value,
                                         std::string_view label, int length) {
  if (length <= 0) return std::nullopt;
  auto fields =
      base::parse_label(label.substr(0, std::min(label.size(), static_cast<size_t>(length))));
  if (!fields || !fields->exact) return std::nullopt;
  (*fields)[field] = value;
  for (std::string_view& f : fields->fields) f = util::bounded(f, kFieldLimit);
  return base::format_label(*fields);
}

// One field of the label of `file` into `out`: 0, or -1 with errno set (EINVAL: the label holds
// no field).
int read_field(const util::FileAt& file, LabelField field, std::string& out) {
  std::string label;
  if (label_read(file, label) < 0) return -1;
  auto fields = base::parse_label(label);
  if (!fields) {
    errno = EINVAL;
    return -1;
  }
  out.assign((*fields)[field]);
  return 0;
}

int set_field(const util::FileAt& file, const std::string& value, LabelField field) {
  // A refused value fails before the label is read.
  if (!base::label_accepts(field, value)) {
    errno = EINVAL;
    return -1;
  }
  FieldChange change = change_field(read_label(file), field, value);
  if (change.error != 0) {
    errno = change.error;
    return -1;
  }
  return label_write(file, change.label);
}

// Runs `op` on the file at `path`, opened once; -1 with errno when it cannot be opened.
template <typename Op>
int on_path(const std::string& path, Op op) {
  auto file = util::open_path(path);
  return file ? op(*file) : -1;
}

}  // namespace

int label_read(const std::string& path, std::string& label) {
  return on_path(path, [&](const util::FileAt& f) { return label_read(f, label); });
}

int label_read(const util::FileAt& file, std::string& label) {
  std::array<char, kReadBuffer> buf{};
  ssize_t n = util::get_xattr(file, base::kLabelXattrName, buf.data(), kReadBuffer - 1);
  if (n >= 0) {
    // The value is used as a C text: it ends at its first NUL, if it holds one.
    label.assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
    return static_cast<int>(n);
  }
  if (errno != ENODATA) return -1;
  label.assign(base::kUnlabelled);
  return static_cast<int>(base::kUnlabelled.size());
}

int label_read_role(const std::string& path, std::string& out) {
  return on_path(path, [&](const util::FileAt& f) { return label_read_role(f, out); });
}

int label_read_role(const util::FileAt& file, std::string& out) {
  return read_field(file, LabelField::role, out);
}

int label_read_filepro(const std::string& path, std::string& out) {
  return on_path(path, [&](const util::FileAt& f) { return label_read_filepro(f, out); });
}

int label_read_filepro(const util::FileAt& file, std::string& out) {
  return read_field(file, LabelField::filepro, out);
}

int label_read_exectl(const std::string& path, std::string& out) {
  return on_path(path, [&](const util::FileAt& f) { return label_read_exectl(f, out); });
}

int label_read_exectl(const util::FileAt& file, std::string& out) {
  return read_field(file, LabelField::exectl, out);
}

int label_write(const std::string& path, std::string_view label) {
  return on_path(path, [&](const util::FileAt& f) { return label_write(f, label); });
}

int label_write(const util::FileAt& file, std::string_view label) {
  size_t size = strnlen(label.data(), std::min(label.size(), kReadBuffer));
  int rc = file.readable
               ? fsetxattr(file.fd.get(), base::kLabelXattrName, label.data(), size, 0)
               : lsetxattr(file.at_path().c_str(), base::kLabelXattrName, label.data(), size, 0);
  return rc == 0 ? 0 : -1;
}

int label_save(const util::FileAt& file, std::optional<std::string>& saved) {
  std::array<char, kReadBuffer> buf{};
  ssize_t n = util::get_xattr(file, base::kLabelXattrName, buf.data(), buf.size());
  if (n < 0 && errno == ENODATA) {
    saved.reset();
    return 0;
  }
  if (n < 0) return -1;
  saved.emplace(buf.data(), static_cast<size_t>(n));
  return 0;
}

int label_put_back(const util::FileAt& file, const std::optional<std::string>& saved) {
  if (!file.readable) {
    errno = EBADF;
    return -1;
  }
  if (!saved) {
    return fremovexattr(file.fd.get(), base::kLabelXattrName) == 0 || errno == ENODATA ? 0 : -1;
  }
  return fsetxattr(file.fd.get(), base::kLabelXattrName, saved->data(), saved->size(), 0) == 0 ? 0
                                                                                               : -1;
}

std::optional<std::string> label_replace_field(char selector, std::string_view value,
                                               std::string_view label, int length) {
  if (selector != 'i' && selector != 'p') return std::nullopt;
  return replace_field(selector == 'i' ? LabelField::role : LabelField::filepro, value, label,
                       length);
}

ReadLabel read_label(const util::FileAt& file) {
  ReadLabel read;
  read.length = label_read(file, read.text);
  if (read.length < 0) read.error = errno;
  return read;
}

FieldChange change_field(const ReadLabel& read, LabelField field, const std::string& value) {
  if (!base::label_accepts(field, value)) return {{}, EINVAL};
  if (read.length < 0) return {{}, read.error};
  auto updated = replace_field(field, value, read.text, read.length);
  if (!updated) return {{}, EINVAL};
  // A longer value can push the label past what a read takes: written, it would be cut and
  // every later read of the file would fail. The label stays as it was instead.
  if (updated->size() >= kReadBuffer) return {{}, ERANGE};
  return {std::move(*updated), 0};
}

int label_set_role(const util::FileAt& file, const std::string& value) {
  return set_field(file, value, LabelField::role);
}

int label_set_filepro(const util::FileAt& file, const std::string& value) {
  return set_field(file, value, LabelField::filepro);
}

int label_set_exectl(const util::FileAt& file, const std::string& value) {
  if (!base::label_accepts(LabelField::exectl, value)) {
    errno = EINVAL;
    return -1;
  }
  // The scene library takes a path: the entry's own, through its pinned directory.
  std::string at = file.at_path();
  return value == base::kExectlCleared ? halvo_scene_exectl_xattr_clear(at.c_str())
                                       : halvo_scene_exectl_xattr_set(at.c_str());
}

int label_set_role(const std::string& path, const std::string& value) {
  return on_path(path, [&](const util::FileAt& f) { return label_set_role(f, value); });
}

int label_set_filepro(const std::string& path, const std::string& value) {
  return on_path(path, [&](const util::FileAt& f) { return label_set_filepro(f, value); });
}

int label_set_exectl(const std::string& path, const std::string& value) {
  return on_path(path, [&](const util::FileAt& f) { return label_set_exectl(f, value); });
}

int label_as_original(const util::FileAt& file, bool* was_unlabelled) {
  char probe[1];
  bool unlabelled = util::get_xattr(file, base::kLabelXattrName, probe, 0) < 0 && errno == ENODATA;
  if (was_unlabelled) *was_unlabelled = unlabelled;
  if (label_set_exectl(file, "original") != 0) return -1;
  if (!unlabelled) return 0;
  if (label_set_role(file, "none") != 0) return -1;
  return label_set_filepro(file, "none");
}

int label_as_set_xattr(const util::FileAt& file) {
  // What the three setters below make of a label that is absent or of three clean fields: the
  // one label written once, and not at all when the file has it already (a second run).
  static constexpr std::string_view kSetXattrLabel = "none:none:original";
  std::array<char, kReadBuffer> buf{};
  ssize_t n = util::get_xattr(file, base::kLabelXattrName, buf.data(), kReadBuffer - 1);
  std::string_view now(buf.data(), n > 0 ? static_cast<size_t>(n) : 0);
  if (n < 0 && errno == ENODATA) return label_write(file, kSetXattrLabel);
  if (n >= 0 && now.find('\0') == std::string_view::npos &&
      std::count(now.begin(), now.end(), ':') == 2) {
    return now == kSetXattrLabel ? 0 : label_write(file, kSetXattrLabel);
  }
  // Anything else takes the setters' own ways, failures and all.
  int error = 0;
  if (label_set_exectl(file, "original") != 0) error = errno;
  if (label_set_role(file, "none") != 0 && error == 0) error = errno;
  if (label_set_filepro(file, "none") != 0 && error == 0) error = errno;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace label
