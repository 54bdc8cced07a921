// Labelling files from the _vok tables of the whitelist database, which pair paths with the
// exectl or filepro value their files are to carry.
#pragma once

#include <string>

#include "label/label.hpp"

namespace init {

// Applies every row of `table` (exectl_whlist_vok, kmodpro_whlist_vok or filepro_whlist_vok;
// any other name does nothing) in the order of its id, with the single-path `setter`, to the
// files of the system under `rootmnt`. Rows without a path or a value are passed over. For
// filepro_whlist_vok a path with a "readonly" row gets only its "readonly" rows.
void halvo_set_label_from_whlist(const std::string& rootmnt, const std::string& table,
                                 label::FileSetter setter);

// Labels from the exectl, filepro and kmodpro tables (not when the database leads out of the
// target), then from the secadm and audadm lists.
void from_whlist_mode(const std::string& rootmnt);

}  // namespace init
