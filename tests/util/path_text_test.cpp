// Texts as fixed buffers hold them.
#include "util/path_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

struct JoinCase {
  std::string prefix, path;
  size_t limit;
  std::string joined;
};

// What a buffer of `limit` + 1 bytes holds of "%s%s" with the two texts.
TEST(BoundedJoin, HoldsWhatTheBufferHolds) {
  const JoinCase cases[] = {
      {"", "/opt/x", 10, "/opt/x"},
      {"/mnt", "/opt/x", 10, "/mnt/opt/x"},         // exactly the limit
      {"/mnt", "/opt/xy", 10, "/mnt/opt/x"},        // one over: the path is cut
      {"/mnt/target", "/opt/x", 10, "/mnt/targe"},  // the prefix alone fills the buffer
      {"/mnt", "", 10, "/mnt"},
      {"/m\0nt"s, "/opt/x", 10, "/m/opt/x"},  // each text ends at its first NUL
      {"/mnt", "/o\0pt"s, 10, "/mnt/o"},
      {"/mnt", "/opt/x", 0, ""},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(util::bounded_join(c.prefix, c.path, c.limit), c.joined)
        << c.prefix << " + " << c.path << " in " << c.limit;
  }
}

// An entry's path from its directory's: one '/' between them, none added after the root.
TEST(PathParts, JoinPutsOneSlashBetweenDirectoryAndName) {
  struct Case {
    std::string dir, name, joined;
  };
  const Case cases[] = {
      {"/", "etc", "/etc"},
      {"/usr/lib", "x.so", "/usr/lib/x.so"},
      {"rel", "f", "rel/f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::join(c.dir, c.name), c.joined);
    // And back apart into the same two.
    EXPECT_EQ(util::dir_of(c.joined), c.dir);
    EXPECT_EQ(util::base_name(c.joined), c.name);
  }
}

}  // namespace
