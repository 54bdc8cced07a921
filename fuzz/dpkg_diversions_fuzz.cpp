// dpkg's diversions file: three lines a diversion, read back the same once written again, and a
// diverted path found where its diversion leads for every package but the diverting one.
#include <string>
#include <string_view>

#include "fuzz/scratch.hpp"
#include "pkghook/dpkg_db.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  pkghook::Diversions diversions = pkghook::parse_diversions(text);
  std::string written;
  for (const auto& [from, d] : diversions) {
    for (const std::string* line : {&from, &d.to, &d.by}) {
      if (line->find('\n') != std::string::npos) fuzz::fail("a line across lines");
      written += *line + "\n";
    }
    if (pkghook::diverted(diversions, "\n", from) != d.to) {
      fuzz::fail("a diverted path not where its diversion leads");
    }
    if (d.by.find(':') == std::string::npos &&
        pkghook::diverted(diversions, d.by + ":arch", from) != from) {
      fuzz::fail("the diverting package's own file moved");
    }
  }
  pkghook::Diversions again = pkghook::parse_diversions(written);
  if (again.size() != diversions.size()) fuzz::fail("diversions differ once written back");
  for (const auto& [from, d] : diversions) {
    auto it = again.find(from);
    if (it == again.end() || it->second.to != d.to || it->second.by != d.by) {
      fuzz::fail("a diversion differs once written back");
    }
  }
  return 0;
}
