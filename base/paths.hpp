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
// marker of a pending relabel, and the configured number of scan workers. A writer of scan inputs
// holds an exclusive flock on the temp directory itself while it adds one and moves the relabel
// status; the service holds it while it collects its inputs and while it ends a run. The
// database is only ever locked after it.
inline constexpr const char* kTmpDir = "/etc/halvo/tmp";
inline constexpr const char* kScanInputPrefix = "/etc/halvo/tmp/scan_";
inline constexpr const char* kExectlMarker = "/.exectl";
inline constexpr const char* kNcpuPath = "/etc/halvo/ncpu";

// The scan inputs' name prefix within the temp directory.
inline constexpr const char* kScanInputName = "scan_";

// How many times one start of the whitelist service runs while scan inputs keep coming in during
// its runs: a package operation runs dpkg a few times, and the hook's request to start the
// service merges into a run already going.
inline constexpr int kServicePasses = 4;

// How long a program waits for the whitelist database while another holds its lock: long enough
// to outwait another program's load, short enough not to stall a boot.
inline constexpr int kDbBusyTimeoutMs = 10000;

// dpkg's database: each installed package's file list and MD5 sums, the packages' stanzas (with
// their conffiles' sums) and the diversions; and what the dpkg hook keeps of the lists it
// handled.
inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";
inline constexpr const char* kDpkgStatusPath = "/var/lib/dpkg/status";
inline constexpr const char* kDpkgDiversionsPath = "/var/lib/dpkg/diversions";
inline constexpr const char* kPackageStateParent = "/var/lib/halvo-utils";
inline constexpr const char* kPackageStateDir = "/var/lib/halvo-utils/dpkg";

// Texts are held as the system's fixed buffers held them: a longer text is cut to what the
// buffer it models holds (util::bounded, util::bounded_join).
// A path buffer of PATH_MAX (4096) bytes: a root mount prefix where it is compared with a line,
// a file name placed in a directory, the path of a scan list record, the "/data" twin of a path,
// the usb driver's authorized file.
inline constexpr size_t kPathBufferLimit = 4095;
// The 4097-byte buffer into which a root mount prefix and a path are joined ("%s%s"): a listed
// path or a row's path under the prefix, a list file of the target, the database's path.
inline constexpr size_t kJoinedPathLimit = 4096;
// The logical path digested into a row's digest.
inline constexpr size_t kDigestedPathLimit = 4097;
// The 512-byte buffer into which the USB authorisation and driver files' paths are formatted.
inline constexpr size_t kAuthorizePathLimit = 511;

}  // namespace base
