// Labelling files from the _vok tables of the whitelist database, which pair paths with the
// exectl or filepro value their files are to carry.
#pragma once

#include <string>

#include "label/label.hpp"
#include "util/file_at.hpp"
#include "whitelist/load_options.hpp"

namespace init {

// Applies every row of `table` (exectl_whlist_vok, kmodpro_whlist_vok or filepro_whlist_vok;
// any other name does nothing) of the database at `database` in the order of its id, with the
// single-path `setter`, to the files of the system `root`. Rows without a path or a value are
// passed over. For filepro_whlist_vok a path with a "readonly" row gets only its "readonly" rows.
void halvo_set_label_from_whlist(const util::Root& root, const std::string& database,
                                 const std::string& table, label::FileSetter setter);

// Labels from the exectl, filepro and kmodpro tables (not when the database leads out of the
// target), then from the secadm and audadm lists.
void from_whlist_mode(const whitelist::LoadOptions& options);

}  // namespace init
