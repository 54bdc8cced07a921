// Replaces a file as a whole: the new content goes to a temporary file in the target's
// directory, is synced, and is renamed over the target. Readers see either the old file or the
// complete new one, never a part, whatever happens to the writer.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.hpp"
#include "util/path_text.hpp"

namespace util {

class AtomicFile {
 public:
  // Opens the target's directory (following a link at the target only when the caller made it
  // in a directory no one else can write), removes temporary files that killed writers left
  // there, and creates the temporary file. Check ok() before writing. With `own_mode`, the new
  // file is always the caller's with that mode, whatever the old one was (see commit()).
  explicit AtomicFile(std::string target, std::optional<mode_t> own_mode = std::nullopt);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();

  bool ok() const { return stream_ != nullptr; }
  // The temporary file as a stdio stream, for writers that format their output.
  FILE* stream() const { return stream_; }
  const std::string& target() const { return target_; }
  void write(std::string_view data);

  // Flushes and syncs the temporary file, gives it what the file it replaces was (below), puts
  // it in place with a rename and syncs the directory. False, with errno set, when any step
  // failed; the target is then untouched.
  //
  // A regular file that the caller owns, or that lies in a directory no one but its owner and
  // the caller can write, is trusted: the new file gets its owner, group, mode and extended
  // attributes (security labels, ACLs, user attributes). Anything else there (a file another
  // user may have planted, a device, a FIFO, a link that is not followed) passes nothing on:
  // the new file is the caller's, with the mode fopen would give (0666 less the umask). A file
  // made with `own_mode` takes nothing from the old one: the caller's, with that mode.
  bool commit();

 private:
  bool follow_trusted_links();
  bool create_temporary();
  bool take_old_file_metadata(int fd);
  bool link_temporary(int fd);
  void discard();

  std::string target_;
  Fd dir_;                // the directory the file is replaced in
  std::string name_;      // the file's name in `dir_`
  std::string tmp_name_;  // the temporary file's name in `dir_`, once it has one
  std::optional<mode_t> own_mode_;
  FILE* stream_ = nullptr;
  bool write_failed_ = false;
};

// Replaces `target` with `content` through an AtomicFile (made with `own_mode`). False, with
// errno set, on failure.
bool write_file_atomic(const std::string& target, std::string_view content,
                       std::optional<mode_t> own_mode = std::nullopt);

// A file for a writer's own data while it works, in the directory `dir` (on the file system the
// writer's result goes to), open for reading and writing: never named, or, where the file system
// cannot make an unnamed file, named as the atomic writer's temporary files only until it is
// removed right after it is made. Its space is freed when it is closed, whatever ends the writer.
// Invalid, with errno set, when it cannot be made.
Fd open_scratch_file(const std::string& dir);

// Whether `name` has the form of the atomic writer's temporary files: they are hidden, of one
// fixed length, and removed by the next writer in the same directory when their own writer
// was killed.
bool is_atomic_temporary_name(std::string_view name);

}  // namespace util
