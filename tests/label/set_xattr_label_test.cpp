// A file labelled as halvo-init --set-xattr labels each file of a tree, in one read and one write
// of its label: the same label and result as the exectl, role and filepro setters one after the
// other, whatever the file carried before, for files and for links.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "label/label.hpp"
#include "tests/support/sandbox.hpp"
#include "util/file_at.hpp"

namespace {

using testsupport::set_xattr_label;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::xattr_label;

struct Before {
  const char* what;
  std::optional<std::string> label;
};

const Before kBefore[] = {
    {"no label", std::nullopt},
    {"three fields", "secadm:readonly:trusted"},
    {"the label it gets", "none:none:original"},
    {"empty", ""},
    {"one field", "broken"},
    {"two fields", "a:b"},
    {"four fields", "a:b:c:d"},
    {"a NUL inside", std::string("a:b\0:c", 6)},
    {"too long for the setters", "none:" + std::string(300, 'v') + ":unknown"},
    {"long once changed", std::string(120, 'r') + ":" + std::string(120, 'p') + ":unknown"},
};

// The three setters in --set-xattr's order on `path`: -1 when any failed.
int by_setters(const std::string& path) {
  int exectl = label::label_set_exectl(path, "original");
  int role = label::label_set_role(path, "none");
  int filepro = label::label_set_filepro(path, "none");
  return exectl < 0 || role < 0 || filepro < 0 ? -1 : 0;
}

TEST(SetXattrLabel, SameLabelAndResultAsTheThreeSetters) {
  TempDir dir;
  for (bool link : {false, true}) {
    for (const Before& before : kBefore) {
      SCOPED_TRACE(std::string(before.what) + (link ? ", a link" : ", a file"));
      std::string fast = dir / "fast", slow = dir / "slow";
      ::unlink(fast.c_str());
      ::unlink(slow.c_str());
      if (link) {
        ASSERT_EQ(::symlink("target", fast.c_str()), 0);
        ASSERT_EQ(::symlink("target", slow.c_str()), 0);
      } else {
        write_file(fast, "x");
        write_file(slow, "x");
      }
      if (before.label) {
        set_xattr_label(fast, *before.label);
        set_xattr_label(slow, *before.label);
      }
      auto file = util::open_path(fast);
      ASSERT_TRUE(file);
      int result = label::label_as_set_xattr(*file);
      EXPECT_EQ(result < 0 ? -1 : 0, by_setters(slow));
      EXPECT_EQ(xattr_label(fast), xattr_label(slow));
    }
  }
}

}  // namespace
