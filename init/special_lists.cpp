#include "init/special_lists.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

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

void push_components(std::deque<std::string>& todo, std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::string join(const std::string& root, const std::vector<std::string>& parts) {
  std::string path = root;
  for (const auto& part : parts) path += "/" + part;
  return parts.empty() ? path + "/" : path;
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
  std::deque<std::string> todo;
  push_components(todo, path);
  std::vector<std::string> done;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    std::string current = join(root, done);
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      if (!todo.empty() && !S_ISDIR(st.st_mode)) return std::nullopt;
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    done.pop_back();
    if (!target.empty() && target[0] == '/') done.clear();
    push_components(todo, target);
  }
  return join(root, done);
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
