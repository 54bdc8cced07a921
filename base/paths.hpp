// The fixed paths of a halvo system and the limits of the texts that name them: the one place
// where the programs learn where things are.
#pragma once

#include <cstddef>

namespace base {

// The whitelist database, relative to the system's root.
inline constexpr const char* kWhitelistDbPath = "/etc/halvo/db/whlist.db";

// The special lists: one path a line, naming the files that need one particular label value.
inline constexpr const char* kParentListPath = "/usr/share/halvo-utils/data/parent_list";
inline constexpr const char* kScriptListPath = "/usr/share/halvo-utils/data/script_list";
inline constexpr const char* kQuorinListPath = "/usr/share/halvo-utils/data/quorin_list";
inline constexpr const char* kTrustListPath = "/usr/share/halvo-utils/data/trust_list";
inline constexpr const char* kSecadmListPath = "/usr/share/halvo-utils/data/secadm_list";
inline constexpr const char* kAudadmListPath = "/usr/share/halvo-utils/data/audadm_list";
inline constexpr const char* kReadonlyListPath = "/usr/share/halvo-utils/data/readonly_list";

// The whitelist service's work: scan inputs and their scan lists in the temp directory, the
// marker of a pending relabel, and the configured number of scan workers.
inline constexpr const char* kTmpDir = "/etc/halvo/tmp";
inline constexpr const char* kScanInputPrefix = "/etc/halvo/tmp/scan_";
inline constexpr const char* kExectlMarker = "/.exectl";
inline constexpr const char* kNcpuPath = "/etc/halvo/ncpu";

// The scan inputs' name prefix within the temp directory.
inline constexpr const char* kScanInputName = "scan_";

// dpkg's file lists of the installed packages, and what the dpkg hook keeps of the lists it
// handled.
inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";
inline constexpr const char* kPackageStateParent = "/var/lib/halvo-utils";
inline constexpr const char* kPackageStateDir = "/var/lib/halvo-utils/dpkg";

// A root mount prefix, and a file name placed in a directory, are taken up to this many
// characters: the text of a path buffer.
inline constexpr size_t kPrefixLimit = 4095;
// A path composed of a prefix and a listed path is cut to the size of a path buffer.
inline constexpr size_t kPathLimit = 4096;

}  // namespace base
