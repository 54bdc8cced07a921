/*
 * Pins down the role:filepro:exectl label format, first as plain text and then through the setters
 * and readers on real extended attributes. The table of accepted and refused values drives both
 * halves, so a value added to a field must be added here too. Parsing is lenient and setting is
 * strict: a label with one ':' can still be parsed, but a setter refuses to change it. The
 * attribute tests compute their expected labels with the format functions that the first half has
 * checked.
 */
#include "base/label_format.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "label/label.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using namespace std::string_literals;
using base::LabelField;
using testsupport::set_xattr_label;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::xattr_label;

// The values each field took before the format had a home of its own, written out here so that
// a change to the lists shows.
struct FieldValues {
  LabelField field;
  std::vector<std::string> accepted;
  std::vector<std::string> refused;
};
// The refused values probe exact matching: empty, wrong case, a trailing space or NUL, an embedded
// ':', and words that belong to another field. The `s` suffix keeps the NUL, which a plain C
// string would drop.
const FieldValues kFields[] = {
    {LabelField::role,
     {"secadm", "audadm", "none"},
     {"", "Secadm", "secadm ", "readonly", "unknown", "none\0"s, "a:b"}},
    {LabelField::filepro,
     {"readonly", "verify", "none"},
     {"", "READONLY", "secadm", "original", "none\0"s, "verify:"}},
    {LabelField::exectl,
     {"unknown", "original", "verified", "quorin", "parent", "script", "trusted"},
     {"", "none", "Original", "trust", "unknown\0"s, "original:x"}},
};

TEST(LabelFormat, ParseSplitsAtFirstAndLastColon) {
  struct Case {
    std::string text;
    bool parses;
    std::string role, filepro, exectl;
    // True when the text has exactly two ':'.
    bool exact;
  } cases[] = {
      {"secadm:readonly:trusted", true, "secadm", "readonly", "trusted", true},
      {"none:none:unknown", true, "none", "none", "unknown", true},
      {"::", true, "", "", "", true},
      {":x:", true, "", "x", "", true},
      {"a::", true, "a", "", "", true},
      // One ':': the filepro and the exectl are both the text after it.
      {"a:b", true, "a", "b", "b", false},
      {":", true, "", "", "", false},
      // More than two: the filepro takes the middle ':'s.
      {"a:b:c:d", true, "a", "b:c", "d", false},
      {":::", true, "", ":", "", false},
      {"nocolon", false, "", "", "", false},
      {"", false, "", "", "", false},
      // A NUL is a byte as any other.
      {"a\0b:c:d"s, true, "a\0b"s, "c", "d", true},
  };
  for (const Case& c : cases) {
    auto parsed = base::parse_label(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.text;
    if (!parsed) continue;
    EXPECT_EQ((*parsed)[LabelField::role], c.role) << c.text;
    EXPECT_EQ((*parsed)[LabelField::filepro], c.filepro) << c.text;
    EXPECT_EQ((*parsed)[LabelField::exectl], c.exectl) << c.text;
    EXPECT_EQ(parsed->exact, c.exact) << c.text;
    // Only exact labels are held to the round trip. "a:b" parses to a, b and b, so its fields no
    // longer tell how many ':' the text had.
    if (c.exact) {
      EXPECT_EQ(base::format_label(*parsed), c.text) << "round trip";
    }
  }
}

TEST(LabelFormat, EveryAcceptedValueRoundTripsInItsField) {
  for (const FieldValues& f : kFields) {
    for (const std::string& value : f.accepted) {
      EXPECT_TRUE(base::label_accepts(f.field, value)) << value;
      // Starting from the unlabelled default gives the two other fields known values, which the
      // inner loop checks for spill from the changed one.
      auto label = *base::parse_label(base::kUnlabelled);
      label[f.field] = value;
      std::string text = base::format_label(label);
      auto back = base::parse_label(text);
      ASSERT_TRUE(back && back->exact) << text;
      EXPECT_EQ((*back)[f.field], value);
      for (LabelField other : {LabelField::role, LabelField::filepro, LabelField::exectl}) {
        if (other != f.field) {
          EXPECT_EQ((*back)[other], (*base::parse_label(base::kUnlabelled))[other]);
        }
      }
    }
    for (const std::string& value : f.refused) {
      EXPECT_FALSE(base::label_accepts(f.field, value)) << value;
    }
  }
}

// The setters through the format, on real attributes: each accepted value lands in its field and
// nowhere else; a refused value, a label of the wrong field count, or no label field at all leaves
// the attribute as it was.
class LabelFields : public ::testing::Test {
 protected:
  // The file is removed first because its name is reused, and extended attributes survive a mere
  // truncation. nullopt leaves the file without the attribute, which is a different state from an
  // empty label.
  std::string file(const std::optional<std::string>& label) {
    std::string path = dir_ / "f";
    std::filesystem::remove(path);
    write_file(path, "");
    if (label) set_xattr_label(path, *label);
    return path;
  }
  static int set(LabelField field, const std::string& path, const std::string& value) {
    // In the label's order of the fields.
    const label::FieldSetter setters[] = {label::label_set_role, label::label_set_filepro,
                                          label::label_set_exectl};
    // The enum value is the index, so role, filepro and exectl must number 0, 1 and 2 to reach
    // their own setters.
    return setters[static_cast<size_t>(field)](path, value);
  }
  TempDir dir_;
};

TEST_F(LabelFields, AcceptedValuesLandInTheirField) {
  for (const FieldValues& f : kFields) {
    for (const std::string& value : f.accepted) {
      // A full label, one with three empty fields, and no attribute, which counts as the
      // unlabelled default.
      for (const char* before :
           {"secadm:verify:trusted", "::", static_cast<const char*>(nullptr)}) {
        std::string path = file(before ? std::optional<std::string>(before) : std::nullopt);
        ASSERT_EQ(set(f.field, path, value), 0) << value << " on " << (before ? before : "none");
        auto expected = *base::parse_label(before ? before : base::kUnlabelled);
        // The stand-in's exectl setter knows two values: one that clears, one that sets.
        std::string landed = f.field != LabelField::exectl ? value
                             : value == "unknown"          ? "unknown"
                                                           : "original";
        // For example, setting exectl to "trusted" on "::" must leave "::original".
        expected[f.field] = landed;
        EXPECT_EQ(xattr_label(path), base::format_label(expected)) << value;
      }
    }
  }
}

TEST_F(LabelFields, RefusedValuesAndWrongFieldCountsLeaveTheLabel) {
  for (const FieldValues& f : kFields) {
    // A sound label with a bad value, so the value alone causes the refusal.
    for (const std::string& value : f.refused) {
      std::string path = file("secadm:verify:trusted");
      // Cleared so that EINVAL left by an earlier pass cannot satisfy the check.
      errno = 0;
      EXPECT_EQ(set(f.field, path, value), -1) << value;
      EXPECT_EQ(errno, EINVAL) << value;
      EXPECT_EQ(xattr_label(path), "secadm:verify:trusted") << value;
    }
    // The reverse: the value is accepted by its field, and the wrong number of ':' alone causes
    // the refusal.
    for (const char* text : {"a:b", "a:b:c:d", ":", ":::", "nocolon", ""}) {
      std::string path = file(std::string(text));
      errno = 0;
      EXPECT_EQ(set(f.field, path, f.accepted.front()), -1) << text;
      EXPECT_EQ(errno, EINVAL) << text;
      EXPECT_EQ(xattr_label(path), text) << text;
    }
  }
}

// Readers need at least one ':'. Without it they fail with EINVAL and leave the output string as
// it was, which the shared `out` proves over three calls.
TEST_F(LabelFields, ReadersOfALabelWithoutAField) {
  for (const char* text : {"nocolon", ""}) {
    std::string path = file(std::string(text));
    std::string out = "untouched";
    const label::FieldReader readers[] = {label::label_read_role, label::label_read_filepro,
                                          label::label_read_exectl};
    for (label::FieldReader reader : readers) {
      errno = 0;
      EXPECT_EQ(reader(path, out), -1) << text;
      EXPECT_EQ(errno, EINVAL) << text;
    }
    EXPECT_EQ(out, "untouched");
  }
}

}  // namespace
