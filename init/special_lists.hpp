// halvo-init labels files from the special lists (label/special_lists.hpp) and loads them into
// the whitelist database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/paths.hpp"
#include "label/label.hpp"
#include "label/special_lists.hpp"
#include "util/file_at.hpp"

namespace init {

// Applies `value` with `setter` to every path of the list file `list` of the system `root`,
// reading that system's copy of the list. Every path is
// looked up inside that system: absolute links and ".." never lead out of it. A symbolic link is
// labelled itself and then its final target. A missing list changes nothing, silently.
void halvo_set_label_from_list(const util::Root& root, const std::string& list,
                               const std::string& value, label::TreeSetter setter);

// halvo_set_label_from_list with the list's own path, value and setter.
void label_list(const util::Root& root, const label::SpecialList& list);

// Labels the files of the parent, script, quorin, trust, secadm and audadm lists, and of the
// readonly list unless `relabel_exectl` (which leaves the filepro field alone).
void set_special_mode(const util::Root& root, bool relabel_exectl);

}  // namespace init
