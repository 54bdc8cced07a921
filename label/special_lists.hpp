// The special list files under /usr/share/halvo-utils/data: one path a line, naming the files
// that need one particular label value, and how that value is applied.
#pragma once

#include "base/paths.hpp"
#include "label/label.hpp"

namespace label {

struct SpecialList {
  const char* path;
  const char* value;
  // Applies the value to a file (a directory standing for the files below it).
  TreeSetter setter;
  // Reads the value a loaded file carries; null for the lists that are never loaded.
  FileReader reader;
};

inline constexpr SpecialList kParentList{base::kParentListPath, "parent", label_set_exectl_path,
                                         label_read_exectl};
inline constexpr SpecialList kScriptList{base::kScriptListPath, "script", label_set_exectl_path,
                                         label_read_exectl};
inline constexpr SpecialList kQuorinList{base::kQuorinListPath, "quorin", label_set_exectl_path,
                                         label_read_exectl};
inline constexpr SpecialList kTrustList{base::kTrustListPath, "trusted", label_set_exectl_path,
                                        label_read_exectl};
inline constexpr SpecialList kSecadmList{base::kSecadmListPath, "secadm", label_set_role_path,
                                         nullptr};
inline constexpr SpecialList kAudadmList{base::kAudadmListPath, "audadm", label_set_role_path,
                                         nullptr};
inline constexpr SpecialList kReadonlyList{base::kReadonlyListPath, "readonly",
                                           label_set_filepro_path, label_read_filepro};

// Every list, in the order halvo-init --set-special applies them: where two lists set the same
// field of one file, the later one's value stays.
inline constexpr const SpecialList* kSpecialLists[] = {&kParentList,  &kScriptList, &kQuorinList,
                                                       &kTrustList,   &kSecadmList, &kAudadmList,
                                                       &kReadonlyList};

}  // namespace label
