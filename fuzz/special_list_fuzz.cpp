// The special list reader: arbitrary bytes as a special list of a system mounted under a
// scratch root that holds files, directories and symbolic links (relative, absolute, looping,
// climbing above the root). Labels are recorded, not written. Every link target handed to the
// setter lies inside the root, and the resolver keeps any path inside it.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/scratch.hpp"
#include "label/special_lists.hpp"
#include "util/file_at.hpp"

namespace {

const std::string& system_root() {
  static const std::string root = [] {
    std::string r = fuzz::scratch_dir() + "/root";
    ::mkdir(r.c_str(), 0755);
    ::mkdir((r + "/d").c_str(), 0755);
    fuzz::put_file(r + "/a", "a");
    fuzz::put_file(r + "/d/f", "f");
    for (auto [target, link] : {std::pair{"a", "/l1"},
                                {"loop", "/loop"},
                                {"/d/../a", "/abs"},
                                {"../../..", "/up"},
                                {"../l1", "/d/rel"},
                                {"abs", "/chain"},
                                {"/", "/top"},
                                {"d/f/x", "/through_file"}}) {
      std::ignore = ::symlink(target, (r + link).c_str());
    }
    return r;
  }();
  return root;
}

bool inside_root(std::string_view path) {
  const std::string& root = system_root();
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

size_t calls = 0;

int record(const util::FileAt& file, const std::string& path, const std::string& value) {
  if (value != "trusted") fuzz::fail("setter called with another value");
  if (path.empty()) fuzz::fail("setter called without a path");
  if (!file.fd) fuzz::fail("setter called without an open file");
  // What was opened, as the kernel names it: the path shown in messages is only text.
  char opened[PATH_MAX];
  std::string fd_link = "/proc/self/fd/" + std::to_string(file.fd.get());
  ssize_t n = ::readlink(fd_link.c_str(), opened, sizeof opened);
  if (n <= 0 || !inside_root(std::string_view(opened, static_cast<size_t>(n)))) {
    fuzz::fail("setter called on a file outside the root");
  }
  ++calls;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string& root = system_root();
  fuzz::put_file(root + "/list", bytes);
  calls = 0;
  static const util::Root target(root);
  label::halvo_set_label_from_list(target, "/list", "trusted", record);
  // At most the path and its link target, for each line.
  size_t lines = 1;
  for (char ch : bytes) lines += ch == '\n';
  if (calls > 2 * lines) fuzz::fail("more labels set than the list names");

  if (auto resolved = util::Root(root).resolve(bytes, util::LastLink::follow)) {
    if (!inside_root(*resolved)) fuzz::fail("a resolved path outside the root");
  }
  return 0;
}
