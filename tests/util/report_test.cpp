/*
 * Checks where util::report sends each kind of message, that text longer than its first buffer
 * stays whole, and what a chosen writer is handed. The fixture holds the reporting settings; tests
 * change them through it before they report, then compare captured output or what the writer
 * stored in a variable outside the test's locals.
 */
#include "util/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture.hpp"
#include "tests/support/reporting.hpp"

namespace {

class Report : public ::testing::Test {
 protected:
  testsupport::ScopedReporting reporting{{}};
};

TEST_F(Report, ByDefaultErrorsGoToStderrProgressToStdoutDiagnosticsOnlyWhenOn) {
  for (bool diagnostics : {false, true}) {
    reporting.set({.diagnostics = diagnostics});
    testsupport::Capture captured_out(STDOUT_FILENO);
    testsupport::Capture captured;
    util::report(util::Kind::error, "%s: write failed\n", "op");
    util::report(util::Kind::progress, "devctl-debug: %s, ret = %d", "step", 256);
    util::report(util::Kind::diagnostic, "[%s] can not open db\n", "f");
    util::report(util::Kind::debug, "traced\n");
    std::string out = captured_out.take();
    std::string err = captured.take();
    // The progress text comes out without a newline, since report adds none of its own.
    EXPECT_EQ(out, "devctl-debug: step, ret = 256");
    EXPECT_EQ(err, diagnostics ? "op: write failed\n[f] can not open db\ntraced\n"
                               : "op: write failed\n");
  }
}

TEST_F(Report, LongMessagesArriveWhole) {
  std::string path(5000, 'p');
  testsupport::Capture captured;
  util::report(util::Kind::error, "Failed to open [%s]!\n", path.c_str());
  EXPECT_EQ(captured.take(), "Failed to open [" + path + "]!\n");
}

struct Seen {
  util::Kind kind;
  std::string function;
  int line;
  std::string text;
};
// At namespace scope, so that the writer, a lambda without captures, can append to it; it outlives
// a test and is therefore emptied first.
std::vector<Seen> seen;

TEST_F(Report, TheChosenWriterGetsEveryShownMessageWithItsSite) {
  seen.clear();
  reporting.set({.diagnostics = false,
                 .write = [](util::Kind kind, const util::LogSite* site, std::string_view text) {
                   // A message reported without a site arrives with a null pointer, stored here as
                   // "" and 0. The text is copied because a string_view does not own its
                   // characters.
                   seen.push_back({kind, site ? site->function : "", site ? site->line : 0,
                                   std::string(text)});
                 }});
  util::report(util::Kind::error, {"update_relabelStatusInDB", 882}, "%sn", "database is locked");
  util::report(util::Kind::diagnostic, "hidden");
  util::report(util::Kind::debug, "hidden too");
  util::report(util::Kind::progress, "return: %d\n", 1);
  // An assertion that ends the test, as the lines below index both elements.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, util::Kind::error);
  EXPECT_EQ(seen[0].function, "update_relabelStatusInDB");
  EXPECT_EQ(seen[0].line, 882);
  EXPECT_EQ(seen[0].text, "database is lockedn");
  EXPECT_EQ(seen[1].kind, util::Kind::progress);
  EXPECT_EQ(seen[1].function, "");
  EXPECT_EQ(seen[1].text, "return: 1\n");
}

// A message is formatted into a first buffer of 512 bytes, its end included: messages of 511
// characters, of exactly 512 and of 513 arrive whole, on standard error and to a chosen writer.
TEST_F(Report, MessagesAroundTheFirstBuffersSizeArriveWhole) {
  static std::string written;
  for (size_t size : {511u, 512u, 513u}) {
    SCOPED_TRACE(size);
    // The newline counts towards size: 511 characters and the ending NUL just fill 512 bytes,
    // while 512 characters need 513.
    std::string text(size - 1, 'm');
    text += '\n';
    reporting.set({});
    testsupport::Capture captured;
    util::report(util::Kind::error, "%s", text.c_str());
    EXPECT_EQ(captured.take(), text);

    written.clear();
    // Diagnostics must be on here, or the message below would never reach the writer.
    reporting.set(
        {.diagnostics = true,
         .write = [](util::Kind, const util::LogSite*, std::string_view t) { written = t; }});
    util::report(util::Kind::diagnostic, {"f", 1}, "%s", text.c_str());
    EXPECT_EQ(written, text);
  }
}

}  // namespace
