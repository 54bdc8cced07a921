#include "label/label.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/paths.hpp"
#include "platform/scene.h"
#include "util/dir_walk.hpp"
#include "util/report.hpp"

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

const std::initializer_list<std::string_view> kRoles = {"secadm", "audadm", "none"};
const std::initializer_list<std::string_view> kFilepros = {"readonly", "verify", "none"};

// A label as a read gave it: its length, or -1 and the read's errno.
struct ReadLabel {
  std::string text;
  int length = -1;
  int error = 0;
};

ReadLabel read_label(const util::FileAt& file) {
  ReadLabel read;
  read.length = label_read(file, read.text);
  if (read.length < 0) read.error = errno;
  return read;
}

// What a field setter makes of the label `read`: the label to write, or the errno it fails with
// (and writes nothing).
struct FieldChange {
  std::string label;
  int error = 0;
};

FieldChange change_field(const ReadLabel& read, const std::string& value, char selector) {
  if (read.length < 0) return {{}, read.error};
  if (read.length == 0 || std::count(read.text.begin(), read.text.end(), ':') != 2) {
    return {{}, EINVAL};
  }
  auto updated = label_replace_field(selector, value, read.text, read.length);
  if (!updated) return {{}, EINVAL};
  // A longer value can push the label past what a read takes: written, it would be cut and
  // every later read of the file would fail. The label stays as it was instead.
  if (updated->size() >= kReadBuffer) return {{}, ERANGE};
  return {std::move(*updated), 0};
}

// change_field for a value the field accepts; EINVAL for any other.
FieldChange change_accepted(const ReadLabel& read, const std::string& value, char selector,
                            std::initializer_list<std::string_view> accepted) {
  if (!is_one_of(value, accepted)) return {{}, EINVAL};
  return change_field(read, value, selector);
}

int set_field(const util::FileAt& file, const std::string& value, char selector,
              std::initializer_list<std::string_view> accepted) {
  if (!is_one_of(value, accepted)) {
    errno = EINVAL;
    return -1;
  }
  FieldChange change = change_field(read_label(file), value, selector);
  if (change.error != 0) {
    errno = change.error;
    return -1;
  }
  return label_write(file, change.label);
}

int set_tree(const util::FileAt& file, const std::string& path, const std::string& value,
             FileSetter setter, util::Progress* progress = nullptr) {
  if (!file.is_dir()) return setter(file, value);
  int result = 0;
  // The regular files and links below it, as the directory listing gives them, each named
  // within its own directory.
  util::walk_dir(
      util::Fd(openat(file.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      [&](const util::DirEntry& e) {
        if (e.type != DT_REG && e.type != DT_LNK) return util::Visit::descend;
        result = setter(util::entry_here(e.name, e.type), value);
        if (progress) progress->add();
        if (result < 0) {
          util::report(util::Kind::error, "%s/%.*s: %s\n", path.c_str(),
                       static_cast<int>(e.rel.size()), e.rel.data(), std::strerror(errno));
        }
        return util::Visit::descend;
      },
      util::InDir::yes);
  return result;
}

// The results of the role setter and, when it succeeded, the filepro setter on one file (0, or
// -1 with the errno beside it).
struct TwoFields {
  int role = 0, role_error = 0;
  bool filepro_done = false;
  int filepro = 0, filepro_error = 0;
};

// label_set_role(file, role) and, when it succeeds, label_set_filepro(file, filepro), with the
// labels and results of the two but one read and one write of the label: the second setter
// would read what the first wrote. A write that fails is done again by the two setters, which
// read the unchanged label again and meet their own failures.
TwoFields set_two_fields(const util::FileAt& file, const std::string& role,
                         const std::string& filepro) {
  TwoFields out;
  FieldChange role_change = change_accepted(read_label(file), role, 'i', kRoles);
  if (role_change.error != 0) {
    out.role = -1;
    out.role_error = role_change.error;
    return out;
  }
  out.filepro_done = true;
  ReadLabel after_role{role_change.label, static_cast<int>(role_change.label.size()), 0};
  FieldChange filepro_change = change_accepted(after_role, filepro, 'p', kFilepros);
  if (filepro_change.error != 0) {
    out.filepro = -1;
    out.filepro_error = filepro_change.error;
  }
  if (label_write(file, filepro_change.error == 0 ? filepro_change.label : role_change.label) ==
      0) {
    return out;
  }
  out = {};
  if (label_set_role(file, role) != 0) {
    out.role = -1;
    out.role_error = errno;
    return out;
  }
  out.filepro_done = true;
  if (label_set_filepro(file, filepro) != 0) {
    out.filepro = -1;
    out.filepro_error = errno;
  }
  return out;
}

// Runs `op` on the entry `rel` below the directory `dir`, looked up again through the
// directories the walk went through (none of them a link, none followed) and named in the
// working directory, as the walk names it: no /proc needed. -1 with errno set when it is gone.
template <typename Op>
int on_tree_entry(int dir, const std::string& rel, Op op) {
  util::Fd at(openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  size_t start = 0;
  for (size_t slash; at && (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    at.reset(openat(at.get(), rel.substr(start, slash - start).c_str(),
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  util::Fd cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at || !cwd || fchdir(at.get()) != 0) return -1;
  int result = op(util::entry_here(rel.c_str() + start, DT_UNKNOWN));
  int saved = errno;
  if (fchdir(cwd.get()) != 0) return -1;
  errno = saved;
  return result;
}

// The relative path of the last file set_tree would visit below `dir`; empty when none.
std::string last_tree_entry(int dir) {
  std::string last;
  util::walk_dir(util::Fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                 [&](const util::DirEntry& e) {
                   if (e.type == DT_REG || e.type == DT_LNK) last.assign(e.rel);
                   return util::Visit::descend;
                 });
  return last;
}

// set_tree with label_set_role and then, when its result is not negative, set_tree with
// label_set_filepro, in one walk that reads and writes each file's label once: the same labels,
// messages and result. What the two walks did in turn is kept apart where it matters:
// - whether the filepro field is set at all hangs on the role setter's result on the tree's last
//   file, known only at the end of the walk: it is foreseen from that file's label before the
//   walk, and where the role change is foreseen to fail there the two walks are made as before;
// - a file whose role change fails has its filepro field set after the walk (and after every
//   role change, as before: a hard link of it met later must not see it changed yet);
// - the filepro messages are held until the walk ends, so that they follow every role message.
int set_role_filepro_tree(const util::FileAt& file, const std::string& path,
                          const std::string& role, const std::string& filepro,
                          util::Progress* progress) {
  if (!file.is_dir()) {
    TwoFields two = set_two_fields(file, role, filepro);
    if (two.role < 0) errno = two.role_error;
    if (two.filepro < 0) errno = two.filepro_error;
    return two.role < 0 ? two.role : two.filepro;
  }
  std::string last = last_tree_entry(file.fd.get());
  if (!last.empty()) {
    int foreseen = on_tree_entry(file.fd.get(), last, [&](const util::FileAt& entry) {
      return change_accepted(read_label(entry), role, 'i', kRoles).error == 0 ? 0 : -1;
    });
    if (foreseen != 0) {
      int result = set_tree(file, path, role, label_set_role, progress);
      if (result < 0) return result;
      return set_tree(file, path, filepro, label_set_filepro, progress);
    }
  }
  auto report = [&](std::string_view rel, int error) {
    util::report(util::Kind::error, "%s/%.*s: %s\n", path.c_str(), static_cast<int>(rel.size()),
                 rel.data(), std::strerror(error));
  };
  // In the walk's order, the files whose filepro change failed (with its errno) or is still to
  // be made (0).
  std::vector<std::pair<std::string, int>> held;
  TwoFields result;
  util::walk_dir(
      util::Fd(openat(file.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      [&](const util::DirEntry& e) {
        if (e.type != DT_REG && e.type != DT_LNK) return util::Visit::descend;
        result = set_two_fields(util::entry_here(e.name, e.type), role, filepro);
        if (result.role < 0) report(e.rel, result.role_error);
        if (!result.filepro_done) {
          held.emplace_back(e.rel, 0);
        } else {
          if (progress) progress->add();
          if (result.filepro < 0) held.emplace_back(e.rel, result.filepro_error);
        }
        if (progress) progress->add();
        return util::Visit::descend;
      },
      util::InDir::yes);
  // Not foreseen (the last file changed meanwhile): the filepro walk would not have been made.
  if (result.role < 0) {
    errno = result.role_error;
    return result.role;
  }
  for (auto& [rel, error] : held) {
    if (error == 0) {
      if (on_tree_entry(file.fd.get(), rel, [&](const util::FileAt& entry) {
            return label_set_filepro(entry, filepro);
          }) != 0) {
        error = errno;
      }
      if (progress) progress->add();
    }
    if (error != 0) report(rel, error);
  }
  if (result.filepro < 0) errno = result.filepro_error;
  return result.filepro;
}

// Runs `op` on the file at `path`, opened once; -1 with errno when it cannot be opened.
template <typename Op>
int on_path(const std::string& path, Op op) {
  auto file = util::open_path(path);
  return file ? op(*file) : -1;
}

}  // namespace

std::optional<util::FileAt> open_tree(const util::Root& root, std::string_view path) {
  auto file = root.open(path, util::LastLink::keep);
  if (file && file->is_link()) {
    // A link to a directory stands for the directory, as any path naming a tree would.
    auto target = root.open(path, util::LastLink::follow);
    if (target && target->is_dir()) return target;
  }
  return file;
}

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
  label.assign(kUnlabelled);
  return static_cast<int>(kUnlabelled.size());
}

int label_read_role(const std::string& path, std::string& out) {
  return on_path(path, [&](const util::FileAt& f) { return label_read_role(f, out); });
}

int label_read_role(const util::FileAt& file, std::string& out) {
  std::string label;
  if (label_read(file, label) < 0) return -1;
  auto first = label.find(':');
  if (first == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return hand_out(std::string_view(label).substr(0, first), out);
}

int label_read_filepro(const std::string& path, std::string& out) {
  return on_path(path, [&](const util::FileAt& f) { return label_read_filepro(f, out); });
}

int label_read_filepro(const util::FileAt& file, std::string& out) {
  std::string label;
  if (label_read(file, label) < 0) return -1;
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
  return on_path(path, [&](const util::FileAt& f) { return label_read_exectl(f, out); });
}

int label_read_exectl(const util::FileAt& file, std::string& out) {
  std::string label;
  if (label_read(file, label) < 0) return -1;
  auto last = label.rfind(':');
  if (last == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return hand_out(std::string_view(label).substr(last + 1), out);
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

int label_set_role(const util::FileAt& file, const std::string& value) {
  return set_field(file, value, 'i', kRoles);
}

int label_set_filepro(const util::FileAt& file, const std::string& value) {
  return set_field(file, value, 'p', kFilepros);
}

int label_set_exectl(const util::FileAt& file, const std::string& value) {
  bool clear = value == "unknown";
  if (!clear &&
      !is_one_of(value, {"original", "verified", "quorin", "parent", "script", "trusted"})) {
    errno = EINVAL;
    return -1;
  }
  // The scene library takes a path: the entry's own, through its pinned directory.
  std::string at = file.at_path();
  return clear ? halvo_scene_exectl_xattr_clear(at.c_str())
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

int label_set_role_path(const util::FileAt& file, const std::string& path,
                        const std::string& value) {
  return set_tree(file, path, value, label_set_role);
}

int label_set_filepro_path(const util::FileAt& file, const std::string& path,
                           const std::string& value) {
  return set_tree(file, path, value, label_set_filepro);
}

int label_set_exectl_path(const util::FileAt& file, const std::string& path,
                          const std::string& value) {
  return set_tree(file, path, value, label_set_exectl);
}

int label_set_role_path(const std::string& path, const std::string& value,
                        util::Progress* progress) {
  auto file = open_tree(util::Root(), path);
  return file ? set_tree(*file, path, value, label_set_role, progress) : -1;
}

int label_set_filepro_path(const std::string& path, const std::string& value,
                           util::Progress* progress) {
  auto file = open_tree(util::Root(), path);
  return file ? set_tree(*file, path, value, label_set_filepro, progress) : -1;
}

int label_set_exectl_path(const std::string& path, const std::string& value,
                          util::Progress* progress) {
  auto file = open_tree(util::Root(), path);
  return file ? set_tree(*file, path, value, label_set_exectl, progress) : -1;
}

int label_set_role_filepro_path(const std::string& path, const std::string& role,
                                const std::string& filepro, util::Progress* progress) {
  auto file = open_tree(util::Root(), path);
  return file ? set_role_filepro_tree(*file, path, role, filepro, progress) : -1;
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
  int exectl = label_set_exectl(file, "original");
  int error = exectl < 0 ? errno : 0;
  TwoFields two = set_two_fields(file, "none", "none");
  if (error == 0 && two.role < 0) error = two.role_error;
  if (error == 0 && two.filepro < 0) error = two.filepro_error;
  if (error == 0) return 0;
  errno = error;
  return -1;
}

}  // namespace label
