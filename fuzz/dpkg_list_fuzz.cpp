// dpkg's file list of a package (/var/lib/dpkg/info/NAME.list), as the dpkg hook splits it: every
// path is a line of the input, whole, and no line of the input is lost.
#include <string>
#include <string_view>

#include "fuzz/scratch.hpp"
#include "pkghook/dpkg_db.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string joined;
  for (const std::string& line : pkghook::lines_of(text)) {
    if (line.empty()) fuzz::fail("an empty path");
    if (line.find('\n') != std::string::npos) fuzz::fail("a path across lines");
    joined += line;
    joined += '\n';
  }
  // The input without its empty lines, each line ended.
  std::string expected;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) {
      expected.append(text.substr(at, end - at));
      expected += '\n';
    }
    at = end + 1;
  }
  if (joined != expected) fuzz::fail("the paths are not the input's lines");
  return 0;
}
