// Reading text files of one entry a line, lines of any length.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace util {

class LineReader {
 public:
  explicit LineReader(FILE* stream) : stream_(stream) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { std::free(buffer_); }

  // The next line, without one trailing newline and cut at a NUL byte (the lines are paths);
  // valid until the next call. False at the end of the file or on a read error.
  bool next(std::string_view& line);
  // The same, with what followed the NUL byte in `rest` (empty when the line had none): a
  // record that a line carries after its path (util/vouched.hpp).
  bool next(std::string_view& line, std::string_view& rest);

 private:
  FILE* stream_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace util
