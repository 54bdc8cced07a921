/*
 * Checks file digests, which cover a file's bytes followed by its logical path, against the
 * openssl command, and the fast SM3 against the EVP one. `reference_digest` gives the outside
 * opinion, `random_bytes` the repeatable input. The home directory cases need bind mounts, so they
 * run inside a sandbox and report through an exit status.
 */
#include "label/digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tests/support/capture.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "util/shell.hpp"

namespace {

using testsupport::Sandbox;
using testsupport::TempDir;
using testsupport::write_file;

// SM3 of `bytes` followed by `logical`, computed by the openssl command.
std::string reference_digest(const std::string& bytes, const std::string& logical) {
  TempDir dir;
  write_file(dir / "input", bytes + logical);
  util::Pipe pipe =
      util::open_pipe("openssl dgst -sm3 -r " + util::shell_quote(dir / "input"), "r");
  // With -r the digest comes first, as 64 hex digits; the 65th byte stays zero and ends the
  // string.
  char out[65] = {};
  if (!pipe || fread(out, 1, 64, pipe.get()) != 64) return "openssl failed";
  return out;
}

std::string random_bytes(size_t n) {
  // A fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(FileDigest, MatchesSm3OfBytesFollowedByLogicalPath) {
  TempDir dir;
  // The sizes include an empty file and one of several MiB with 17 bytes over, so the last read
  // cannot be a round block.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"exactly-1024", random_bytes(1024)},
      {"several-mib", random_bytes(5 * 1024 * 1024 + 17)},
      {"text", "#!/bin/sh\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir / c.name;
    write_file(path, c.bytes);
    EXPECT_EQ(label::file_digest(path), reference_digest(c.bytes, path)) << c.name;
    EXPECT_EQ(label::file_digest(path, "/usr/bin/x"), reference_digest(c.bytes, "/usr/bin/x"))
        << c.name;
  }
}

TEST(FileDigest, SameBytesUnderTwoPathsDiffer) {
  TempDir dir;
  write_file(dir / "a", "same");
  write_file(dir / "b", "same");
  auto a = label::file_digest(dir / "a");
  auto b = label::file_digest(dir / "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(FileDigest, UnreadablePathIsReportedOnce) {
  TempDir dir;
  testsupport::Capture captured;
  EXPECT_EQ(label::file_digest(dir / "missing"), std::nullopt);
  EXPECT_EQ(captured.take(), "Failed to open [" + dir / "missing" + "]!\n");
}

TEST(FileDigest, HomeFileWithDataTwinIsDigestedUnderDataPath) {
  Sandbox box;
  REQUIRE_SYSTEM(box);
  box.write("/data/home/u/f", "content");
  box.write("/data/root/r", "root file");
  box.bind(box.host("/data/home"), "/home");
  box.bind(box.host("/data/root"), "/root");
  // "/homes" begins with "/home" but is not under it, so a bare prefix match would wrongly pick
  // the /data path.
  box.write("/homes/x", "no twin");
  box.write("/data/homes/x", "no twin");  // same bytes, another file
  std::string expected_twin = reference_digest("content", "/data/home/u/f");
  std::string expected_root = reference_digest("root file", "/data/root/r");
  std::string expected_own = reference_digest("no twin", "/homes/x");
  auto r = box.run_fn([&] {
    // Each comparison has its own bit: an exit status of 4 means that the third one, /homes/x,
    // failed.
    int bad = 0;
    bad |= (label::file_digest("/home/u/f") != expected_twin) << 0;
    bad |= (label::file_digest("/root/r") != expected_root) << 1;
    bad |= (label::file_digest("/homes/x") != expected_own) << 2;
    // A logical path under /home decides, not the path that is opened.
    bad |= (label::file_digest("/data/home/u/f", "/home/u/f") != expected_twin) << 3;
    return bad;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Sm3, FastImplementationAgreesWithTheReference) {
  std::string data = random_bytes(300000);
  std::mt19937 gen(7);
  // SM3 works on 64-byte blocks, and its padding takes at least 9 bytes: 55 bytes still fit in one
  // block, 56 need a second. Size 0 finishes without any update.
  for (size_t size : {0ul, 1ul, 55ul, 56ul, 63ul, 64ul, 65ul, 4096ul, 131073ul, 300000ul}) {
    label::Sm3 fast;
    label::Sm3Evp reference;
    ASSERT_TRUE(fast.ok() && reference.ok());
    // Fed in uneven pieces, as reads of a growing file would.
    for (size_t off = 0; off < size;) {
      size_t n = std::min<size_t>(size - off, gen() % 5000 + 1);
      fast.update(data.data() + off, n);
      reference.update(data.data() + off, n);
      off += n;
    }
    label::RawDigest a, b;
    ASSERT_TRUE(fast.finish(a) && reference.finish(b));
    EXPECT_EQ(label::digest_hex(a), label::digest_hex(b)) << size;
  }
}

TEST(StringDigest, RawDigestOfText) {
  label::RawDigest raw;
  // Only the text is hashed here, with no path after it.
  ASSERT_EQ(label::string_digest("abc", raw), 0);
  EXPECT_EQ(label::digest_hex(raw),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

}  // namespace
