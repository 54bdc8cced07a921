// What the hook reads of dpkg's database: which packages are installed (by their file lists),
// what each one listed, the MD5 sum of every file dpkg unpacked, whether a package is
// configured, and where diversions put files. Parsed from dpkg's own files, which every locale
// writes alike.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pkghook {

// The non-empty lines of `text`.
std::vector<std::string> lines_of(std::string_view text);

// A whole small file of the running system; nullopt with errno set when it cannot be read
// (ENOENT: it does not exist).
std::optional<std::string> read_whole(const std::string& path);

// The MD5 sums dpkg recorded for one package's files, by absolute path: the md5sums file of
// its control area, and the conffiles' sums from its status stanza.
using Sums = std::map<std::string, std::string, std::less<>>;

// The sums of the md5sums file `text` ("HEX  path" lines, the path without its leading '/').
Sums parse_md5sums(std::string_view text);

// A package's stanza in dpkg's status file, as far as the hook needs it.
struct PackageStatus {
  // Unpacked but not (fully) configured: its conffiles may not be in their places yet.
  bool unconfigured = false;
  Sums conffiles;  // each conffile's sum as dpkg recorded it
};

// The stanzas of dpkg's status file `text`, by the name of the package's file list ("name", or
// "name:arch" for a package installed for several architectures).
std::map<std::string, PackageStatus, std::less<>> parse_status(std::string_view text);

// One diversion: the file a package ships at `from` is installed at `to`, unless the package is
// `by` itself (":" for a diversion the administrator made).
struct Diversion {
  std::string to;
  std::string by;
};
using Diversions = std::map<std::string, Diversion, std::less<>>;

// dpkg's diversions file `text`: three lines a diversion (from, to, by).
Diversions parse_diversions(std::string_view text);

// The path at which `package` (the name of its file list) has its file listed as `listed`.
std::string diverted(const Diversions& diversions, std::string_view package,
                     const std::string& listed);

}  // namespace pkghook
