#include <cstdio>
#include <string_view>

#include "base/paths.hpp"
#include "label/special_lists.hpp"
#include "util/file.hpp"
#include "util/file_at.hpp"
#include "util/line_reader.hpp"
#include "util/path_text.hpp"

namespace label {
namespace {

// The list file `list` of the system `root`, opened inside it.
util::File open_list(const util::Root& root, const std::string& list) {
  auto file = root.open(list, util::LastLink::follow);
  if (!file || !file->is_regular() || !file->readable) return nullptr;
  return util::File(::fdopen(file->fd.release(), "r"));
}

}  // namespace

void halvo_set_label_from_list(const util::Root& root, const std::string& list,
                               const std::string& value, TreeSetter setter) {
  if (!root.ok()) return;
  util::File file = open_list(root, list);
  if (!file) return;
  util::LineReader lines(file.get());
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    // The path as messages name it; the lookup itself never leaves the system.
    std::string path = util::bounded_join(root.prefix(), line, base::kJoinedPathLimit);
    std::string_view lookup = root.is_system() ? std::string_view(path) : line;
    auto own = root.open(lookup, util::LastLink::keep);
    if (!own) continue;
    setter(*own, path, value);
    if (!own->is_link()) continue;
    // The link's final target, found inside the same system.
    auto target = root.open(lookup, util::LastLink::follow);
    if (!target) continue;
    setter(*target, root.resolve(lookup, util::LastLink::follow).value_or(path), value);
  }
}

void label_list(const util::Root& root, const SpecialList& list) {
  halvo_set_label_from_list(root, list.path, list.value, list.setter);
}

void set_special_mode(const util::Root& root, bool relabel_exectl) {
  for (const SpecialList* list : special_lists(ListUse::label, relabel_exectl)) {
    label_list(root, *list);
  }
}

}  // namespace label
