#include "init/special_lists.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "init/lines.hpp"
#include "platform/file_utils.h"
#include "util/file.hpp"

namespace init {
namespace {

// Composed paths are cut to the size of a path buffer.
constexpr size_t kPathLimit = 4096;
// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

std::string join_prefix(const std::string& rootmnt, std::string_view path) {
  return (rootmnt + std::string(path)).substr(0, kPathLimit);
}

// The next component of `path` from `pos` on, skipping empty and "." components; empty at the
// end.
std::string_view next_component(std::string_view path, size_t& pos) {
  while (pos < path.size()) {
    size_t end = std::min(path.find('/', pos), path.size());
    std::string_view part = path.substr(pos, end - pos);
    pos = end == path.size() ? end : end + 1;
    if (!part.empty() && part != ".") return part;
  }
  return {};
}

std::optional<std::string> resolve_link(const std::string& rootmnt, std::string_view line,
                                        const std::string& path) {
  if (rootmnt.empty() || line.empty() || line[0] != '/') {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
  }
  // The link belongs to the target system: its target is looked up there, not on the running
  // system, whose files must keep their own labels.
  return resolve_under_root(rootmnt, line);
}

}  // namespace

std::optional<std::string> resolve_under_root(const std::string& root, std::string_view path) {
  // `todo` holds what is left to look up from `pos` on; a link's target is put in front of it.
  std::string todo(path);
  size_t pos = 0;
  std::string current = root;
  int links = 0;
  for (std::string_view part = next_component(todo, pos); !part.empty();
       part = next_component(todo, pos)) {
    if (part == "..") {
      // Never above the root: its own ".." stays at the root.
      if (current.size() > root.size()) current.resize(current.rfind('/'));
      continue;
    }
    size_t parent = current.size();
    current += '/';
    current += part;
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      size_t rest = pos;
      if (!S_ISDIR(st.st_mode) && !next_component(todo, rest).empty()) return std::nullopt;
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    char target[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
    current.resize(n > 0 && target[0] == '/' ? root.size() : parent);
    todo = std::string(target, static_cast<size_t>(n)) + "/" + todo.substr(pos);
    pos = 0;
  }
  if (current.size() == root.size()) current += '/';
  return current;
}

void halvo_set_label_from_list(const std::string& rootmnt, const std::string& list,
                               const std::string& value, label::FieldSetter setter) {
  util::File file = util::open_file(join_prefix(rootmnt, list), "r");
  if (!file) return;
  LineReader lines(file.get());
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    std::string path = join_prefix(rootmnt, line);
    setter(path, value);
    if (!path_is_link(path.c_str())) continue;
    if (auto target = resolve_link(rootmnt, line, path)) setter(*target, value);
  }
}

void label_list(const std::string& rootmnt, const SpecialList& list) {
  halvo_set_label_from_list(rootmnt, list.path, list.value, list.setter);
}

void set_special_mode(const std::string& rootmnt, bool relabel_exectl) {
  for (const SpecialList* list :
       {&kParentList, &kScriptList, &kQuorinList, &kTrustList, &kSecadmList, &kAudadmList}) {
    label_list(rootmnt, *list);
  }
  if (!relabel_exectl) label_list(rootmnt, kReadonlyList);
}

}  // namespace init
