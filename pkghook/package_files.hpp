// A package's files as the hook trusts them: found where they really are (through diversions and
// the directory links of a merged /usr), and labelled and handed over only when their bytes are
// what dpkg unpacked and no user but root can replace them before the service digests them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "label/special_lists.hpp"
#include "util/file_at.hpp"
#include "util/root_only.hpp"
#include "util/vouched.hpp"

namespace pkghook {

// `path` with its directory part resolved to the real directory of the running system (every
// link on the way followed), its last name kept as it is. Where the directory no longer exists,
// the part of it that does is resolved and the rest kept as written. Lexical only past that:
// the text that a whole-system scan would name the file by.
std::string real_location(const std::string& path);

// Why a listed file is not labelled or handed over.
enum class Refusal {
  none,
  absent,           // not there, a directory, a link to one or a special file: nothing to do or say
  no_sum,           // dpkg recorded no MD5 sum for it
  content_differs,  // its bytes are not the ones dpkg unpacked
  replaceable,      // it, or a directory above it, may be changed by a user other than root
  unreadable,       // it could not be read
};
const char* refusal_text(Refusal refusal);

// The special lists of the running system, read once, with each listed path found as
// halvo-init --set-special finds it.
class SpecialLists {
 public:
  SpecialLists();
  // Gives the file open as `file`, found at the real location `path`, the values that
  // halvo-init --set-special would give it, in the same order.
  void apply(const util::FileAt& file, const std::string& path) const;

 private:
  struct Entry {
    const label::SpecialList* list;
    std::string own;     // the listed path itself (a link stays a link)
    std::string target;  // what it leads to, empty when nothing
    bool target_is_dir = false;
  };
  std::vector<Entry> entries_;
};

// The files of one run, looked up through directories that are opened once each.
class PackageFiles {
 public:
  // Checks the file at the real location `path` against the MD5 sum `sum` (none: no sum was
  // recorded). On Refusal::none, `file` is the file open for reading (or a link's own entry),
  // through which it is labelled.
  PackageFiles();

  Refusal check(const std::string& path, const std::string* sum, std::optional<util::FileAt>& file);

  // The file at the real location `path` is still the one vouched for as `v`, in directories
  // that only root can change: what the hook checked of it then still holds.
  bool unchanged(const std::string& path, const util::Vouched& v);
  // Takes back the label the hook gave the file vouched for as `v` at the real location `path`,
  // when that file is still there: the whole attribute when `whole` (the file had none before),
  // else its exectl field. False, with errno set, when the label could not be changed.
  bool take_back_label(const std::string& path, const util::Vouched& v, bool whole);

 private:
  util::RootOnlyDirs dirs_;
};

}  // namespace pkghook
