// The modes of halvo-init that write scan lists and load the whitelist database.
#pragma once

#include <string>
#include <vector>

#include "whitelist/load_options.hpp"

namespace init {

// Every mode works on the system of `options` (its root opened once, its database located once
// by the command line).

// halvo-init --scan INPUT -o DIR: writes the scan list of `input` to DIR/list_<last component
// of input>, digesting on every online processor. False, having done nothing, when `outdir` is
// empty or not a directory (the caller shows the usage).
bool scan_mode(const std::string& input, const std::string& outdir,
               const whitelist::LoadOptions& options);

// False, after an error message, when the whitelist database of the target system is a link that
// leads out of it: the modes then open no database at all.
bool database_inside_target(const whitelist::LoadOptions& options);

// halvo-init --init-whlist: loads the scan lists `files`, then the parent, script, quorin and
// trust lists, and the readonly list unless `relabel_exectl`; sets the relabel flag. Nothing when
// the database leads out of the target.
void init_whlist_mode(const whitelist::LoadOptions& options, const std::vector<std::string>& files,
                      bool relabel_exectl);

// halvo-init --relabel-special: labels the files of all seven special lists, then loads the
// parent, script, quorin, trust and readonly lists (not when the database leads out of the
// target).
void relabel_special_mode(const whitelist::LoadOptions& options);

}  // namespace init
