// A package's md5sums file (/var/lib/dpkg/info/NAME.md5sums): every sum read is a line's own, for
// the absolute form of the path that line names, as dpkg reads it.
#include <string>
#include <string_view>

#include "fuzz/scratch.hpp"
#include "pkghook/dpkg_db.hpp"

namespace {

bool is_md5(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pkghook::Sums sums = pkghook::parse_md5sums(text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (sums.size() > lines) fuzz::fail("more sums than lines");
  for (const auto& [path, sum] : sums) {
    if (!is_md5(sum)) fuzz::fail("a sum that is not 32 lower-case hex digits");
    if (path.size() < 2 || path[0] != '/') fuzz::fail("a path that is not absolute");
    if (path[1] == '/' || path.starts_with("/./")) fuzz::fail("a path with a '/' or './' left");
    if (path.find('\n') != std::string::npos) fuzz::fail("a path across lines");
    // The line it came from: the sum, two blanks, the path (maybe with more in front and a '/'
    // after).
    std::string line = sum + "  ";
    size_t at = 0;
    bool found = false;
    while (!found && (at = text.find(line, at)) != std::string_view::npos) {
      if (at == 0 || text[at - 1] == '\n') {
        std::string_view rest = text.substr(at + line.size());
        rest = rest.substr(0, rest.find('\n'));
        found = rest.ends_with(std::string_view(path).substr(1)) ||
                rest.ends_with(std::string(path.substr(1)) + "/");
      }
      ++at;
    }
    if (!found) fuzz::fail("a sum that no line gives its path");
  }
  return 0;
}
