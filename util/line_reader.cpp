/*
 * Reads a stream line by line into one buffer that getline grows and later calls reuse.
 */
#include "util/line_reader.hpp"

#include <sys/types.h>

#include <cstring>

namespace util {

bool LineReader::next(std::string_view& line) {
  std::string_view rest;
  return next(line, rest);
}

bool LineReader::next(std::string_view& line, std::string_view& rest) {
  ssize_t n = ::getline(&buffer_, &capacity_, stream_);
  if (n <= 0) return false;
  size_t length = static_cast<size_t>(n);
  if (buffer_[length - 1] == '\n') --length;
  line = std::string_view(buffer_, strnlen(buffer_, length));
  // For "a", NUL, "b", newline, `length` is 3 here: `line` is "a" and `rest` is "b".
  rest = line.size() < length
             ? std::string_view(buffer_ + line.size() + 1, length - line.size() - 1)
             : std::string_view();
  return true;
}

}  // namespace util
