// Queries about the running security module.
#pragma once

#include <string>

namespace label {

// 1 when the module is disabled, else 0.
int module_is_disabled();
// The label of process `pid` as the module publishes it under /proc (a trailing newline kept).
// 0, or -1 with errno (EOPNOTSUPP when the module is disabled).
int process_label_read(int pid, std::string& out);
// Status item `item`: items 0..6, 10 and 11 from the module, 9 the SM status; -2 for the
// reserved items 7 and 8; -1 for any other number.
int module_status_get(int item);
// The module's version text (at most 8 characters). 0; -2 when no module is loaded; -3 when the
// version cannot be read.
int module_version_read(std::string& out);

}  // namespace label
