// dpkg's status file: what the hook takes of each stanza (the package's name, whether it is
// configured, its conffiles' sums) is what dpkg would read again from the stanza written back
// the way dpkg writes it.
#include <map>
#include <string>
#include <string_view>

#include "fuzz/scratch.hpp"
#include "pkghook/dpkg_db.hpp"

namespace {

using Status = std::map<std::string, pkghook::PackageStatus, std::less<>>;

bool is_md5(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// `status` in the form dpkg writes it.
std::string written(const Status& status) {
  std::string text;
  for (const auto& [key, package] : status) {
    // A package installed for several architectures ("name:arch") reads back the same as one
    // named so.
    text += "Package: " + key + "\n";
    text +=
        package.unconfigured ? "Status: install ok unpacked\n" : "Status: install ok installed\n";
    if (!package.conffiles.empty()) {
      text += "Conffiles:\n";
      for (const auto& [path, sum] : package.conffiles) text += " " + path + " " + sum + "\n";
    }
    text += "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Status status = pkghook::parse_status(text);
  for (const auto& [key, package] : status) {
    if (key.empty() || key.find('\n') != std::string::npos) fuzz::fail("a package without a name");
    for (const auto& [path, sum] : package.conffiles) {
      if (!is_md5(sum)) fuzz::fail("a sum that is not 32 lower-case hex digits");
      if (path.empty() || path.find('\n') != std::string::npos) fuzz::fail("a conffile's path");
    }
  }
  Status again = pkghook::parse_status(written(status));
  if (again.size() != status.size()) fuzz::fail("packages differ once written back");
  for (const auto& [key, package] : status) {
    auto it = again.find(key);
    if (it == again.end()) fuzz::fail("a package lost once written back");
    if (it->second.unconfigured != package.unconfigured) fuzz::fail("its state differs");
    if (it->second.conffiles != package.conffiles) fuzz::fail("its conffiles differ");
  }
  return 0;
}
