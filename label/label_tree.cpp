// The tree setters: a directory stands for every file below it, walked through descriptors, and
// the one walk that sets the role and filepro fields of a tree together.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "label/field_change.hpp"
#include "label/label.hpp"
#include "util/dir_walk.hpp"
#include "util/report.hpp"

namespace label {
namespace {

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
  FieldChange role_change = change_field(read_label(file), LabelField::role, role);
  if (role_change.error != 0) {
    out.role = -1;
    out.role_error = role_change.error;
    return out;
  }
  out.filepro_done = true;
  ReadLabel after_role{role_change.label, static_cast<int>(role_change.label.size()), 0};
  FieldChange filepro_change = change_field(after_role, LabelField::filepro, filepro);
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
      return change_field(read_label(entry), LabelField::role, role).error == 0 ? 0 : -1;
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

}  // namespace label
