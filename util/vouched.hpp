// What a file was when a root program vouched for it, so that another program that takes the
// file later takes only that file: its device, inode, size and modification time. The record
// follows the path in a list line after a NUL byte, which no path holds and every line reader
// cuts a path at; a line without one carries no record.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace util {

struct Vouched {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime_ns = 0;
  bool operator==(const Vouched&) const = default;
};

// The record of the file `st` describes.
Vouched vouched_of(const struct stat& st);

// The record as text, "DEV INO SIZE MTIME" (the time in nanoseconds), and read back; nullopt
// when `text` is not exactly that.
std::string vouched_text(const Vouched& v);
std::optional<Vouched> parse_vouched(std::string_view text);

// A list line: `path`, and when `v` is given a NUL byte and its record.
std::string vouched_line(std::string_view path, const std::optional<Vouched>& v);
// The record of a line's text after its NUL byte (`rest`, from util::LineReader); nullopt when
// the line has none.
std::optional<Vouched> line_record(std::string_view rest);

// `st` is still the regular file vouched for as `v`, and only root can change it.
bool still_vouched(const Vouched& v, const struct stat& st);

}  // namespace util
