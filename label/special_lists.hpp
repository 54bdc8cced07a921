// The special list files under /usr/share/halvo-utils/data: one path a line, naming the files
// that need one particular label value, and how that value is applied.
#pragma once

#include <string>
#include <vector>

#include "base/paths.hpp"
#include "label/label.hpp"
#include "util/file_at.hpp"

namespace label {

struct SpecialList {
  const char* path;
  const char* value;
  // Applies the value to a file (a directory standing for the files below it).
  TreeSetter setter;
  // Reads the value a loaded file carries; null for the lists that are never loaded.
  FileReader reader;
  // The label field the value is: 'e' exectl, 'i' role, 'p' filepro.
  char field;
};

inline constexpr SpecialList kParentList{base::kParentListPath, "parent", label_set_exectl_path,
                                         label_read_exectl, 'e'};
inline constexpr SpecialList kScriptList{base::kScriptListPath, "script", label_set_exectl_path,
                                         label_read_exectl, 'e'};
inline constexpr SpecialList kQuorinList{base::kQuorinListPath, "quorin", label_set_exectl_path,
                                         label_read_exectl, 'e'};
inline constexpr SpecialList kTrustList{base::kTrustListPath, "trusted", label_set_exectl_path,
                                        label_read_exectl, 'e'};
inline constexpr SpecialList kSecadmList{base::kSecadmListPath, "secadm", label_set_role_path,
                                         nullptr, 'i'};
inline constexpr SpecialList kAudadmList{base::kAudadmListPath, "audadm", label_set_role_path,
                                         nullptr, 'i'};
inline constexpr SpecialList kReadonlyList{base::kReadonlyListPath, "readonly",
                                           label_set_filepro_path, label_read_filepro, 'p'};

// Every list, in the order halvo-init --set-special applies them: where two lists set the same
// field of one file, the later one's value stays.
inline constexpr const SpecialList* kSpecialLists[] = {&kParentList,  &kScriptList, &kQuorinList,
                                                       &kTrustList,   &kSecadmList, &kAudadmList,
                                                       &kReadonlyList};

// What a mode does with the lists: label the files they name, or load them into the whitelist.
enum class ListUse { label, load };

// The lists that `use` takes, in their order: every list to label, those with a reader to load.
// With `exectl_only` (halvo-init --relabel-exectl) the filepro field is left alone.
inline std::vector<const SpecialList*> special_lists(ListUse use, bool exectl_only = false) {
  std::vector<const SpecialList*> lists;
  for (const SpecialList* list : kSpecialLists) {
    if (use == ListUse::load && !list->reader) continue;
    if (exectl_only && list->field == 'p') continue;
    lists.push_back(list);
  }
  return lists;
}

// Applies `value` with `setter` to every path of the list file `list` of the system `root`,
// reading that system's copy of the list. Every path is looked up inside that system: absolute
// links and ".." never lead out of it. A symbolic link is labelled itself and then its final
// target. A missing list changes nothing, silently.
void halvo_set_label_from_list(const util::Root& root, const std::string& list,
                               const std::string& value, TreeSetter setter);

// halvo_set_label_from_list with the list's own path, value and setter.
void label_list(const util::Root& root, const SpecialList& list);

// Labels the files of the parent, script, quorin, trust, secadm and audadm lists, and of the
// readonly list unless `relabel_exectl` (which leaves the filepro field alone), as halvo-init
// --set-special does.
void set_special_mode(const util::Root& root, bool relabel_exectl);

}  // namespace label
