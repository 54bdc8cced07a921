// The test databases: made from the schema, read as rows of text, and held locked.
#include "tests/support/whitelist_db.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace testsupport {
namespace {

using Rows = std::vector<std::string>;

TEST(WhitelistDbSupport, RowsShowNullAndSayWhyThereAreNone) {
  TempDir dir;
  const std::string db = dir / "db/whlist.db";
  ASSERT_TRUE(make_whitelist_db(db));
  EXPECT_EQ(db_rows(db, "select count(*) from relabel_status"), Rows{"1"});
  ASSERT_TRUE(db_exec(db, "update relabel_status set relabel=7"));
  EXPECT_EQ(db_rows(db, "select relabel, NULL, 'x' from relabel_status"), Rows{"7|NULL|x"});
  Rows error = db_rows(db, "select * from no_such_table");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0], "error: no such table: no_such_table");
  EXPECT_EQ(db_rows(dir / "missing.db", "select 1"), Rows{"cannot open " + dir / "missing.db"});
  EXPECT_FALSE(db_exec(db, "insert into no_such_table values(1)"));
}

// While the hold lives another writer is refused (it does not wait here); after release() it
// writes.
TEST(WhitelistDbSupport, HoldKeepsOtherWritersOutUntilReleased) {
  TempDir dir;
  const std::string db = dir / "whlist.db";
  ASSERT_TRUE(make_whitelist_db(db));
  DbWriteHold hold(db);
  ASSERT_TRUE(hold.held());
  EXPECT_FALSE(db_exec(db, "update relabel_status set relabel=5"));
  hold.release();
  EXPECT_FALSE(hold.held());
  EXPECT_TRUE(db_exec(db, "update relabel_status set relabel=5"));
  EXPECT_EQ(db_rows(db, "select relabel from relabel_status"), Rows{"5"});
}

}  // namespace
}  // namespace testsupport
