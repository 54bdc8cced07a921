// Files looked up once (the opening itself is the opener's, util/opener.hpp; the attribute
// fallbacks are in xattr_at.cpp, the root's lookups in root.cpp, the kept directories in
// dir_cache.hpp). A file is opened a single time, through the directory that holds it, and
// everything else (its type, its bytes, its extended attributes) comes from that handle, so that
// nobody who owns a directory on the way can swap the file between two steps. Paths under another
// root (a target system mounted for an install) are looked up inside that root only.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "util/dir_cache.hpp"
#include "util/fd.hpp"

namespace util {

// Whether the last component of a path is followed when it is a symbolic link.
enum class LastLink { keep, follow };

// Which links a lookup through a Root follows: only those that root alone can change (the
// lookups of trusted files), or every one, as the kernel does (where a path is only named).
enum class Links { root_only, any };

// The errno of a lookup through a Root that came to a link it does not follow: a link that a
// user other than root owns, or that lies in a directory such a user can change, or below one.
inline constexpr int kUnsafeLink = ENOLINK;
// What the errno `err` of a lookup means, for messages (strerror, but for kUnsafeLink).
const char* lookup_error(int err);

// One file, open. `fd` is open for reading when the file is a regular file or a directory (and
// the open did not fail), else an O_PATH handle of the entry itself (a link stays a link). Only
// what fstat says counts: a FIFO, socket or device is never opened for reading, nor read.
struct FileAt {
  Fd owned_dir;      // the holding directory, when the lookup opened it
  int dir = -1;      // the holding directory (owned_dir, or a walk's descriptor)
  std::string name;  // the name in `dir`
  Fd fd;
  struct stat st {};
  bool readable = false;

  bool is_regular() const { return S_ISREG(st.st_mode); }
  bool is_dir() const { return S_ISDIR(st.st_mode); }
  bool is_link() const { return S_ISLNK(st.st_mode); }
  // The entry as a path through its pinned directory ("/proc/self/fd/<dir>/<name>", or the name
  // alone in the working directory), for the calls that take a path: with their non-following
  // variants they reach this very entry.
  std::string at_path() const;
};

// The extended attribute `attr` of the entry itself (a link's own, never its target's), read
// into `buf`: through the handle when the entry is open for reading, else through its pinned
// directory by name (getxattrat(2)); where the kernel has no getxattrat, a regular file or a
// directory through a handle of its own and anything else through /proc, ENOTSUP when /proc is
// not there. What getxattr(2) returns.
ssize_t get_xattr(const FileAt& file, const char* attr, void* buf, size_t size);

// An entry of the working directory as a walk with InDir::yes found it: not opened; `type` is
// the walk's (DT_REG, DT_LNK, ...), and everything is done through its name.
FileAt entry_here(const char* name, unsigned char type);

// Opens the entry `name` of the directory `dir` (which stays the caller's) without following it
// when it is a link. Its type is taken first, through the directory: only a regular file or a
// directory is opened for reading, anything else as an O_PATH handle, and the handle must be of
// the very file typed. nullopt with errno set when the entry cannot be opened at all, EAGAIN
// when another file took its name between the two steps.
std::optional<FileAt> open_at(int dir, std::string_view name);

// Opens `path` of the running system: the kernel looks up its directory as for any program
// (following links on the way, such as /var/run -> /run), and the entry is opened in it as
// open_at does.
std::optional<FileAt> open_path(std::string_view path);

// The whole content of `file`, read through its handle: nullopt (errno set) when it is not a
// readable regular file, cannot be read, or holds more than `max` bytes.
std::optional<std::string> read_all(const FileAt& file, size_t max);

// A root under which absolute paths are looked up: the running system's "/", or a directory
// standing for a target system's root. Every lookup goes component by component from the root
// and follows a link only where no user but root can change it, as systemd's CHASE_SAFE does:
// the link is root's, and root alone can change the directory it lies in and every directory
// above that on the way (so /bin/ls reaches /usr/bin/ls on a merged-/usr system); any other link
// ends the lookup with kUnsafeLink. A directory is kept for later lookups (DirCache, SharedDirs)
// only when root alone can change it and every directory above it: no other user can rename it
// away from its path meanwhile. (A relative path of the running system is the kernel's to look
// up from the working directory.)
class Root {
 public:
  // The running system.
  Root();
  // The system under `prefix` (the running system when empty). ok() is false when it cannot be
  // opened.
  explicit Root(std::string prefix);

  bool ok() const { return static_cast<bool>(fd_); }
  bool is_system() const { return prefix_.empty(); }
  const std::string& prefix() const { return prefix_; }
  // The root directory, open as an O_PATH handle, for walks that check each directory on the way.
  int fd() const { return fd_.get(); }

  // Opens `path` of this system. Every component, absolute link targets and ".." stay inside the
  // root, at most 40 links are followed, and the result's directory is the one the lookup ended
  // in.
  std::optional<FileAt> open(std::string_view path, LastLink last) const;
  // The same with LastLink::keep, looking the directory up again only when it is not the one of
  // the last lookup through `cache`.
  std::optional<FileAt> open(std::string_view path, DirCache& cache) const;
  // The same lookup, without opening the entry: `path`'s directory through `cache` and the last
  // name in it, for the calls that take a directory and a name (get_xattr). nullopt with errno
  // set when the directory cannot be looked up (ENOTDIR when it is a file or a link to one); the
  // entry itself need not exist. A path that ends in no name ("/", "x/..") is opened, as
  // open(path, LastLink::keep) opens it.
  std::optional<FileAt> entry(std::string_view path, DirCache& cache) const;
  // The same through `dirs`: `held` keeps the returned entry's directory open while it is used,
  // and gives it again without asking `dirs` when the next path is in the same directory.
  std::optional<FileAt> entry(std::string_view path, SharedDirs& dirs, SharedDir& held) const;

  // The path of this system that `path` names, as a path of the running system (the prefix
  // followed by the path with every link resolved inside the root); the last component need not
  // exist when `last` keeps it. nullopt with errno set when a component is missing, a
  // non-directory is passed through, links loop, or a link is not followed (kUnsafeLink).
  std::optional<std::string> resolve(std::string_view path, LastLink last,
                                     Links links = Links::root_only) const;

 private:
  struct Found {
    Fd dir;
    std::string name;
    std::string path;  // below the root, beginning with '/'
    bool root_only;    // root alone can change `dir` and every directory above it
  };
  std::optional<Found> locate(std::string_view path, LastLink last,
                              Links links = Links::root_only) const;
  // A relative path of the running system: the kernel looks it up from the working directory.
  bool relative_here(std::string_view path) const { return is_system() && !path.starts_with('/'); }
  // Makes `held` hold the directory `dir` of this system, taken from `dirs` (when given) or
  // looked up and given to them when it may be kept; false when it cannot be looked up.
  bool hold_dir(std::string_view dir, SharedDirs* dirs, DirCache& held) const;
  // entry() through `held`, and `dirs` when given.
  std::optional<FileAt> entry_in(std::string_view path, SharedDirs* dirs, DirCache& held) const;
  // The directory `dir` of this system, looked up; closed with errno set when it cannot be.
  // `keep` tells whether it may serve later lookups in `dir`.
  Fd open_dir(std::string_view dir, bool& keep) const;

  std::string prefix_;
  Fd fd_;
};

}  // namespace util
