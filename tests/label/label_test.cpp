/*
 * Tests reading and writing of file labels on real extended attributes: whole labels, single
 * fields, and rules that walk a directory. Each test gets its own temporary directory and compares
 * the stored attribute with the exact text expected. The readers accept a label with any number of
 * ':' from one up, while the setters want exactly two and a value known to the field. The last two
 * tests use the separate role and filepro calls as the model for the combined one, comparing
 * labels, results and errors.
 */
#include "label/label.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using testsupport::set_xattr_label;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::xattr_label;

class Label : public ::testing::Test {
 protected:
  // Nothing here clears an old label when `label` is nullopt, so a test that reuses a name should
  // pass a label or remove the file first.
  std::string file(const std::string& name, std::optional<std::string> label = std::nullopt) {
    std::string path = dir_ / name;
    write_file(path, "");
    if (label) set_xattr_label(path, *label);
    return path;
  }
  TempDir dir_;
};

TEST_F(Label, UnlabelledFileReadsAsDefault) {
  std::string f = file("f");
  std::string text;
  // The result is the length of the label: 4 + 1 + 4 + 1 + 7 = 17 for "none:none:unknown". The
  // field readers return 0 instead.
  EXPECT_EQ(label::label_read(f, text), 17);
  EXPECT_EQ(text, "none:none:unknown");
  EXPECT_EQ(label::label_read_exectl(f, text), 0);
  EXPECT_EQ(text, "unknown");
}

// The filepro field takes whatever lies between the first and last ':', so "none:none:original:x"
// reads as "none:original". With a single ':' the filepro and exectl are the same text.
TEST_F(Label, FieldReadersSplitAtFirstAndLastColon) {
  struct Case {
    const char* label;
    const char* role;
    const char* filepro;
    const char* exectl;
  } cases[] = {
      {"secadm:readonly:trusted", "secadm", "readonly", "trusted"},
      {"a:b", "a", "b", "b"},
      {"a:b:c:d", "a", "b:c", "d"},
      {"none:none:original:x", "none", "none:original", "x"},
      {"::", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string f = file("f", c.label);
    std::string role, filepro, exectl;
    EXPECT_EQ(label::label_read_role(f, role), 0) << c.label;
    EXPECT_EQ(label::label_read_filepro(f, filepro), 0) << c.label;
    EXPECT_EQ(label::label_read_exectl(f, exectl), 0) << c.label;
    EXPECT_EQ(role, c.role) << c.label;
    EXPECT_EQ(filepro, c.filepro) << c.label;
    EXPECT_EQ(exectl, c.exectl) << c.label;
  }
}

TEST_F(Label, ReadFailures) {
  std::string text = "untouched";
  for (const char* bad : {"nocolon", ""}) {
    std::string f = file("f", bad);
    errno = 0;
    EXPECT_EQ(label::label_read_role(f, text), -1) << bad;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(label::label_read_filepro(f, text), -1);
    EXPECT_EQ(label::label_read_exectl(f, text), -1);
  }
  // 255 bytes is the longest label that can be read; one byte more gives ERANGE.
  std::string f = file("long", std::string(255, 'x'));
  EXPECT_EQ(label::label_read(f, text), 255);
  set_xattr_label(f, std::string(256, 'x'));
  // The successful read above overwrote `text`, so the marker is put back before the next two
  // failures.
  text = "untouched";
  EXPECT_EQ(label::label_read(f, text), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(label::label_read(dir_ / "missing", text), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(text, "untouched");
}

TEST_F(Label, SettersChangeOneFieldOfAnyValidLabel) {
  std::string f = file("f");
  // The file has no attribute yet, so the setter starts from the default label and writes all
  // three fields.
  ASSERT_EQ(label::label_set_filepro(f, "readonly"), 0);
  EXPECT_EQ(xattr_label(f), "none:readonly:unknown");
  ASSERT_EQ(label::label_set_role(f, "secadm"), 0);
  EXPECT_EQ(xattr_label(f), "secadm:readonly:unknown");
  set_xattr_label(f, "audadm:verify:trusted");
  ASSERT_EQ(label::label_set_filepro(f, "none"), 0);
  EXPECT_EQ(xattr_label(f), "audadm:none:trusted");
}

TEST_F(Label, SettersRefuseBadValuesAndBadLabelsUnchanged) {
  // The first five cases pair a sound label with a value its field does not know. The other six
  // pair an accepted value with a label of one, three or no ':', which a setter refuses even where
  // the readers would manage.
  struct Case {
    const char* label;
    label::FieldSetter setter;
    const char* value;
  } cases[] = {
      {"none:none:unknown", label::label_set_filepro, "Readonly"},
      {"none:none:unknown", label::label_set_filepro, "ro"},
      {"none:none:unknown", label::label_set_filepro, "secadm"},
      {"none:none:unknown", label::label_set_role, "readonly"},
      {"none:none:unknown", label::label_set_exectl, "bogus"},
      {"secadm:verify", label::label_set_filepro, "readonly"},
      {"secadm:verify", label::label_set_role, "none"},
      {"none:none:original:x", label::label_set_filepro, "verify"},
      {"none:none:original:x", label::label_set_role, "audadm"},
      {"", label::label_set_filepro, "none"},
      {"", label::label_set_role, "none"},
  };
  for (const Case& c : cases) {
    std::string f = file("f", c.label);
    errno = 0;
    EXPECT_EQ(c.setter(f, c.value), -1) << c.label << " " << c.value;
    EXPECT_EQ(errno, EINVAL) << c.label << " " << c.value;
    EXPECT_EQ(xattr_label(f), c.label);
  }
}

TEST_F(Label, ExectlGoesThroughTheSceneLibrary) {
  std::string f = file("f", "secadm:readonly:unknown");
  for (const char* word : {"original", "verified", "quorin", "parent", "script", "trusted"}) {
    // Reset for each word: the pass before left "original", which would hide a setter that did
    // nothing.
    set_xattr_label(f, "secadm:readonly:unknown");
    EXPECT_EQ(label::label_set_exectl(f, word), 0) << word;
    // The scene library decides which value "set" stores.
    EXPECT_EQ(xattr_label(f), "secadm:readonly:original") << word;
  }
  EXPECT_EQ(label::label_set_exectl(f, "unknown"), 0);
  EXPECT_EQ(xattr_label(f), "secadm:readonly:unknown");
}

TEST_F(Label, SymbolicLinkIsLabelledItself) {
  // The target gets an explicit label, so a setter that followed the link would visibly change it.
  std::string target = file("target", "none:none:unknown");
  std::string link = dir_ / "link";
  ASSERT_EQ(symlink("target", link.c_str()), 0);
  ASSERT_EQ(label::label_set_filepro(link, "readonly"), 0);
  EXPECT_EQ(xattr_label(link), "none:readonly:unknown");
  EXPECT_EQ(xattr_label(target), "none:none:unknown");
}

TEST_F(Label, ReplaceField) {
  // 'i' picks the role and 'p' the filepro; the last argument is how many bytes of the label to
  // look at.
  EXPECT_EQ(label::label_replace_field('i', "secadm", "a:b:c", 5), "secadm:b:c");
  EXPECT_EQ(label::label_replace_field('p', "readonly", "a:b:c", 5), "a:readonly:c");
  // Three ':' within the length give no result, nor does one, nor an empty label. The next call
  // cuts the same text to "a:b:c", which has two.
  EXPECT_EQ(label::label_replace_field('p', "x", "a:b:c:d", 7), std::nullopt);
  EXPECT_EQ(label::label_replace_field('p', "x", "a:b:c:d", 5), "a:x:c")
      << "only `length` bytes count";
  EXPECT_EQ(label::label_replace_field('p', "x", "a:b", 3), std::nullopt);
  EXPECT_EQ(label::label_replace_field('p', "x", "a:b:c", 0), std::nullopt);
  // A longer value is cut to 256 bytes instead of being refused.
  EXPECT_EQ(label::label_replace_field('p', std::string(300, 'v'), "a:b:c", 5),
            "a:" + std::string(256, 'v') + ":c");
}

// A failing file is reported as "path: reason" and the walk goes on. The return value speaks for
// the last entry alone, so callers must not take 0 to mean that every file was labelled.
TEST_F(Label, DirectoryRuleLabelsEveryListedFileAndReportsFailures) {
  std::string d = dir_ / "tree";
  write_file(d + "/a", "");  // fails: bad label below
  set_xattr_label(d + "/a", "bad");
  write_file(d + "/sub/b", "");
  // The symbolic link gets a label of its own, separate from that of sub/b.
  ASSERT_EQ(symlink("sub/b", (d + "/c").c_str()), 0);

  testsupport::Capture captured;
  int result = label::label_set_filepro_path(d, "readonly");
  std::string err = captured.take();
  EXPECT_EQ(result, 0) << "result is the last entry's";
  EXPECT_EQ(err, d + "/a: " + strerror(EINVAL) + "\n");
  EXPECT_EQ(xattr_label(d + "/a"), "bad");
  EXPECT_EQ(xattr_label(d + "/sub/b"), "none:readonly:unknown");
  EXPECT_EQ(xattr_label(d + "/c"), "none:readonly:unknown");
  EXPECT_EQ(xattr_label(d), std::nullopt) << "the directory itself is not labelled";

  // The listing is sorted: a, c, sub/b. A failing last entry is the result.
  set_xattr_label(d + "/sub/b", "x");
  testsupport::Capture captured_role;
  // Now sub/b, the last entry, fails too, and the result turns to -1 although c was labelled
  // before it.
  EXPECT_EQ(label::label_set_role_path(d, "secadm"), -1);
  EXPECT_EQ(captured_role.take(),
            d + "/a: " + strerror(EINVAL) + "\n" + d + "/sub/b: " + strerror(EINVAL) + "\n");
  EXPECT_EQ(xattr_label(d + "/c"), "secadm:readonly:unknown");

  std::string empty = dir_ / "empty";
  testsupport::make_dirs(empty);
  testsupport::Capture captured_empty;
  // With no entries there is no failure: the result is 0 and nothing is printed.
  EXPECT_EQ(label::label_set_exectl_path(empty, "trusted"), 0);
  EXPECT_EQ(captured_empty.take(), "");

  std::string single = file("single");
  // Given a plain file instead of a directory, the rule labels that file.
  EXPECT_EQ(label::label_set_exectl_path(single, "trusted"), 0);
  EXPECT_EQ(xattr_label(single), "none:none:original");
}

// Every starting label a file of a tree may have, hard links of one file among them: the role
// and filepro fields set in one walk give the labels, messages and result of the role walk
// followed by the filepro walk, whether the tree's last file can take the role change or not.
TEST_F(Label, RoleAndFileproInOneWalkAsInTwo) {
  // 254 bytes; turning the role "x" into "none" would make it 257. The filepro change alone would
  // shorten it, so this file can fail the first step and pass the second.
  const std::string long_filepro = "x:" + std::string(243, 'p') + ":original";  // role: too long
  // 255 bytes; the role change cuts it to 253, and then "none" for "f" would make 256, one more
  // than can be read back.
  const std::string long_exectl = "secadm:f:" + std::string(246, 'e');          // filepro: too long
  // The 20 for a7 is its full length, 15 characters, a NUL and "junk"; without it the string would
  // end at the NUL. The label of b0, at 300 bytes, is too long to be read at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> starts = {
      {"a0", std::nullopt},
      {"a1", "secadm:readonly:original"},
      {"a2", "bad"},
      {"a3", "a:b"},
      {"a4", "a:b:c:d"},
      {"a5", ""},
      {"a6", "::"},
      {"a7", std::string("secadm:verify:x\0junk", 20)},
      {"a8", long_filepro},
      {"a9", long_exectl},
      {"b0", std::string(300, 'L')},
      {"b1", "audadm:verify:trusted"},
      {"sub/c0", "secadm:none:parent"},
  };
  // Each tree once with a last file that takes the role change and once with one that does not.
  for (const std::string& last : {std::string("none:none:unknown"), long_filepro}) {
    // Builds the same tree under either root, so any difference afterwards comes from the calls
    // being compared.
    auto make = [&](const std::string& d) {
      for (const auto& [name, label] : starts) {
        write_file(d + "/" + name, "");
        if (label) set_xattr_label(d + "/" + name, *label);
      }
      // Hard links of files whose role change fails, one of them changed by its filepro change.
      EXPECT_EQ(link((d + "/a8").c_str(), (d + "/h8").c_str()), 0);
      EXPECT_EQ(link((d + "/b0").c_str(), (d + "/h0").c_str()), 0);
      EXPECT_EQ(link((d + "/a1").c_str(), (d + "/h1").c_str()), 0);
      EXPECT_EQ(symlink("a1", (d + "/l1").c_str()), 0);
      EXPECT_EQ(symlink("sub", (d + "/ld").c_str()), 0);
      EXPECT_EQ(mkfifo((d + "/p").c_str(), 0600), 0);
      // "zz" sorts after all the other names, so its outcome is the result of the walk.
      write_file(d + "/zz", "");
      set_xattr_label(d + "/zz", last);
    };
    const std::string two = dir_ / "two", one = dir_ / "one";
    // Both passes use the same two roots; leftovers would keep changed labels and make `link` fail
    // on names that exist.
    std::filesystem::remove_all(two);
    std::filesystem::remove_all(one);
    make(two);
    make(one);
    testsupport::Capture captured_two;
    int two_result = label::label_set_role_path(two, "none");
    // When the last file cannot take the role, the role walk returns -1 and no filepro is set
    // anywhere. The single walk has to match that as well, even for files that come before the
    // last one.
    if (two_result >= 0) two_result = label::label_set_filepro_path(two, "none");
    std::string two_err = captured_two.take();
    testsupport::Capture captured_one;
    int one_result = label::label_set_role_filepro_path(one, "none", "none");
    std::string one_err = captured_one.take();

    EXPECT_EQ(one_result, two_result) << last;
    // Messages contain the tree's path, so the first root is rewritten to the second before
    // comparing. The loop ends because the new text does not contain the old.
    size_t at;
    while ((at = two_err.find(two)) != std::string::npos) two_err.replace(at, two.size(), one);
    EXPECT_EQ(one_err, two_err) << last;
    // Makes sure that the comparison above was not between two empty outputs.
    EXPECT_NE(two_err, "");
    for (const char* name : {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "b0", "b1",
                             "sub/c0", "h8", "h0", "h1", "l1", "ld", "zz"}) {
      EXPECT_EQ(xattr_label(one + "/" + name), xattr_label(two + "/" + name)) << name << last;
    }
  }
}

// The same for a single file, in every starting state: the filepro field is set only when the
// role change succeeded.
TEST_F(Label, RoleAndFileproOfOneFileAsTheTwoSetters) {
  const std::vector<std::optional<std::string>> starts = {
      std::nullopt,
      "secadm:readonly:original",
      "bad",
      "a:b",
      "",
      "x:" + std::string(243, 'p') + ":original",
      "secadm:f:" + std::string(246, 'e'),
      std::string(300, 'L')};
  for (const auto& start : starts) {
    std::string two = file("two", start), one = file("one", start);
    errno = 0;
    int two_result = label::label_set_role_path(two, "none");
    if (two_result >= 0) two_result = label::label_set_filepro_path(two, "none");
    // Saved at once, because errno is cleared for the combined call.
    int two_errno = errno;
    errno = 0;
    int one_result = label::label_set_role_filepro_path(one, "none", "none");
    EXPECT_EQ(one_result, two_result) << start.value_or("none");
    // errno has a meaning only after a failure, so it is not compared when the calls succeed.
    if (two_result < 0) {
      EXPECT_EQ(errno, two_errno) << start.value_or("none");
    }
    EXPECT_EQ(xattr_label(one), xattr_label(two)) << start.value_or("none");
    // Removed so that the next starting state does not inherit a label.
    unlink(one.c_str());
    unlink(two.c_str());
  }
}

}  // namespace
