// The readers of dpkg's files, on the lines dpkg writes for odd names: each path is read whole,
// blanks included, and each sum is the one dpkg recorded for it.
#include "pkghook/dpkg_db.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pkghook {
namespace {

// Two different sums, one for the line under test and one for its neighbour, so that a sum given
// to the wrong path shows.
const std::string kSum = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

struct Case {
  std::string line;
  const char* path;  // the path that has kSum; nullptr: none
};

// A name may hold blanks, so only the line's end tells where it stops: the sum, then optionally
// "obsolete", then "remove-on-upgrade", in that order. The reverse order gives no entry.
TEST(DpkgDb, ConffilesAreReadFromTheEndOfTheirLines) {
  const Case cases[] = {
      {" /etc/hh/plain " + kSum, "/etc/hh/plain"},
      {" /etc/hh/my hook.sh " + kSum, "/etc/hh/my hook.sh"},
      {" /etc/hh/two  blanks  " + kSum, "/etc/hh/two  blanks "},
      {" /etc/hh/old one " + kSum + " obsolete", "/etc/hh/old one"},
      {" /etc/hh/going one " + kSum + " remove-on-upgrade", "/etc/hh/going one"},
      {" /etc/hh/both " + kSum + " obsolete remove-on-upgrade", "/etc/hh/both"},
      // A name that ends in a flag's word is still a name.
      {" /etc/hh/x obsolete " + kSum, "/etc/hh/x obsolete"},
      {" /etc/hh/new newconffile", nullptr},
      {" /etc/hh/new newconffile remove-on-upgrade", nullptr},
      {" /etc/hh/flags " + kSum + " remove-on-upgrade obsolete", nullptr},
      {" " + kSum, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The line after the case must be read even when the case is rejected, and the Description's
    // continuation line must not count as a conffile.
    auto status = parse_status("Package: hh\nStatus: install ok installed\nConffiles:\n" + c.line +
                               "\n /etc/hh/after " + kOther + "\nDescription: d\n more\n");
    ASSERT_EQ(status.count("hh"), 1u);
    Sums expected = {{"/etc/hh/after", kOther}};
    if (c.path) expected[c.path] = kSum;
    EXPECT_EQ(status["hh"].conffiles, expected);
  }
}

// With three blanks after the sum, the third belongs to the name, giving "/ lead". A leading "./"
// and a trailing slash are dropped, and nothing is left of "./" alone.
TEST(DpkgDb, Md5sumsPathsAreAllThatFollowsTheTwoBlanks) {
  const Case cases[] = {
      {kSum + "  opt/hh/plain", "/opt/hh/plain"},
      {kSum + "  opt/hh/with blank", "/opt/hh/with blank"},
      {kSum + "   lead", "/ lead"},
      {kSum + "  opt/hh/trail ", "/opt/hh/trail "},
      {kSum + "  ./opt/hh/dotted", "/opt/hh/dotted"},
      {kSum + "  /opt/hh/absolute", "/opt/hh/absolute"},
      {kSum + "  opt/hh/dir/", "/opt/hh/dir"},
      {kSum + " opt/hh/one-blank", nullptr},
      {kSum + " *opt/hh/binary-mode", nullptr},
      {kSum + "  ", nullptr},
      {kSum + "  ./", nullptr},
      {"0123456789ABCDEF0123456789ABCDEF  opt/hh/upper", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Sums expected = {{"/opt/hh/next", kOther}};
    if (c.path) expected[c.path] = kSum;
    EXPECT_EQ(parse_md5sums(c.line + "\n" + kOther + "  opt/hh/next\n"), expected);
  }
}

TEST(DpkgDb, DiversionsKeepTheirNamesWhole) {
  // Each diversion takes three lines: the path, where it is moved to, and the package that holds
  // it, or ":" for a local one.
  Diversions d = parse_diversions(
      "/opt/dv/x y\n/opt/dv/x y.real\naa\n/opt/dv/ lead\n/opt/dv/ lead.distrib\n:\n");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(diverted(d, "bb", "/opt/dv/x y"), "/opt/dv/x y.real");
  // The holder keeps the plain path, and "aa:amd64" counts as aa.
  EXPECT_EQ(diverted(d, "aa:amd64", "/opt/dv/x y"), "/opt/dv/x y");
  // A local diversion has no holder, so it moves aa's file too.
  EXPECT_EQ(diverted(d, "aa", "/opt/dv/ lead"), "/opt/dv/ lead.distrib");
}

}  // namespace
}  // namespace pkghook
