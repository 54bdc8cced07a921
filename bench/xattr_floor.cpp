// The floor for halvo-init --set-xattr: the attribute calls of the three fields' setters made per
// file in a row (for each field a read of security.halvo and a write of the new label, three
// reads and three writes on one path before the next file), over a list of paths made
// beforehand, so no directory walk, sorting or path building is counted.
//
// Usage: halvo-bench-xattr-floor LIST   (one path per line)
#include <sys/xattr.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIST\n", argv[0]);
    return 2;
  }
  std::vector<std::string> paths;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) paths.push_back(line);
  }
  static constexpr char kName[] = "security.halvo";
  static constexpr char kLabel[] = "none:none:original";
  int failed = 0;
  // A file's three fields (exectl, role, filepro) one after the other, then the next file: each
  // file's name looked up while it is fresh, the least these calls can cost.
  for (const std::string& path : paths) {
    for (int field = 0; field < 3; ++field) {
      char buf[256];
      if (lgetxattr(path.c_str(), kName, buf, sizeof buf - 1) < 0 ||
          lsetxattr(path.c_str(), kName, kLabel, sizeof kLabel - 1, 0) != 0) {
        ++failed;
      }
    }
  }
  if (failed) std::fprintf(stderr, "%d attribute calls failed\n", failed);
  return failed ? 1 : 0;
}
