// The special list files under /usr/share/halvo-utils/data: one path a line, naming the files
// that need one particular label value. halvo-init labels files from them and loads them into
// the whitelist database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/paths.hpp"
#include "label/label.hpp"

namespace init {

struct SpecialList {
  const char* path;
  const char* value;
  // Applies the value to a file (a directory standing for the files below it).
  label::TreeSetter setter;
  // Reads the value a loaded file carries; null for the lists that are never loaded.
  label::FileReader reader;
};

inline constexpr SpecialList kParentList{base::kParentListPath, "parent",
                                         label::label_set_exectl_path, label::label_read_exectl};
inline constexpr SpecialList kScriptList{base::kScriptListPath, "script",
                                         label::label_set_exectl_path, label::label_read_exectl};
inline constexpr SpecialList kQuorinList{base::kQuorinListPath, "quorin",
                                         label::label_set_exectl_path, label::label_read_exectl};
inline constexpr SpecialList kTrustList{base::kTrustListPath, "trusted",
                                        label::label_set_exectl_path, label::label_read_exectl};
inline constexpr SpecialList kSecadmList{base::kSecadmListPath, "secadm",
                                         label::label_set_role_path, nullptr};
inline constexpr SpecialList kAudadmList{base::kAudadmListPath, "audadm",
                                         label::label_set_role_path, nullptr};
inline constexpr SpecialList kReadonlyList{
    base::kReadonlyListPath, "readonly", label::label_set_filepro_path, label::label_read_filepro};

// Applies `value` with `setter` to every path of the list file `list` of the system under
// `rootmnt` (empty: the running system), reading that system's copy of the list. Every path is
// looked up inside that system: absolute links and ".." never lead out of it. A symbolic link is
// labelled itself and then its final target. A missing list changes nothing, silently.
void halvo_set_label_from_list(const std::string& rootmnt, const std::string& list,
                               const std::string& value, label::TreeSetter setter);

// halvo_set_label_from_list with the list's own path, value and setter.
void label_list(const std::string& rootmnt, const SpecialList& list);

// Labels the files of the parent, script, quorin, trust, secadm and audadm lists, and of the
// readonly list unless `relabel_exectl` (which leaves the filepro field alone).
void set_special_mode(const std::string& rootmnt, bool relabel_exectl);

}  // namespace init
