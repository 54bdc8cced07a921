// Replaces a file as a whole: the new content goes to a temporary file in the target's
// directory, is synced, and is renamed over the target. Readers see either the old file or the
// complete new one, never a part, whatever happens to the writer.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace util {

// The directory part of `path`: "." for a bare name, "/" for a name in the root.
std::string dir_of(const std::string& path);

class AtomicFile {
 public:
  // Creates the temporary file next to `target`. Check ok() before writing.
  explicit AtomicFile(std::string target);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~AtomicFile();

  bool ok() const { return stream_ != nullptr; }
  // The temporary file as a stdio stream, for writers that format their output.
  FILE* stream() const { return stream_; }
  const std::string& target() const { return target_; }
  void write(std::string_view data);

  // Flushes and syncs the temporary file, gives it the mode of the file it replaces (a new file
  // gets 0666 less the umask, as fopen would), renames it over the target and syncs the
  // directory. False, with errno set, when any step failed; the target is then untouched.
  bool commit();

 private:
  void discard();

  std::string target_;
  std::string tmp_path_;
  FILE* stream_ = nullptr;
  bool write_failed_ = false;
};

// Replaces `target` with `content` through an AtomicFile. False, with errno set, on failure.
bool write_file_atomic(const std::string& target, std::string_view content);

}  // namespace util
