// The whitelist service killed with SIGKILL between any two steps of its run (each file it
// removes or renames into place, each sync, its database's commits among them) leaves a state
// from which the next start reaches what an unbroken run gives: every row loaded, the status 1,
// the temp directory empty and /.exectl gone. A kill after the status was set leaves scan inputs,
// scan lists or the marker that only the next start can still remove; a later writer's pending
// status would otherwise have the service load those old inputs again.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/reliability/kill_points.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/wlinit_fixture.hpp"
#include "wlinit/whlist_init_proc.hpp"

namespace wltest {
namespace {

using testsupport::RunResult;

class ServiceKill : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SYSTEM(box); }

  // A rebuild of the whitelist from two scan inputs, with the readonly list and a stale row.
  void pending() const {
    for (const char* name : {"/etc/halvo/db/whlist.db", "/etc/halvo/db/whlist.db-journal"}) {
      ::unlink(box.host(name).c_str());
    }
    make_db(box, 0);
    ASSERT_TRUE(
        db_exec(box, "INSERT INTO objects_list(path,hash,type) VALUES('/old','h','program')"));
    for (const char* f : {"/opt/app/a", "/opt/app/b", "/opt/app/ro"}) write_script(box, f);
    box.set_label("/opt/app/ro", "none:readonly:unknown");
    box.write("/etc/halvo/tmp/scan_0001", "/opt/app/a\n");
    box.write("/etc/halvo/tmp/scan_0002", "/opt/app/b\n");
    box.write("/usr/share/halvo-utils/data/readonly_list", "/opt/app/ro\n");
    box.write("/etc/halvo/ncpu", "1\n");
    box.write("/.exectl", "");
  }

  // Every row of the tables a run fills, and the status.
  std::vector<std::string> state() const {
    std::vector<std::string> rows =
        db_rows(box,
                "SELECT 'e', path, hash, type, exectl FROM exectl_whlist UNION ALL "
                "SELECT 'f', path, hash, type, filepro FROM filepro_whlist UNION ALL "
                "SELECT 'o', path, hash, type, '' FROM objects_list ORDER BY 1, 2");
    for (const std::string& r : relabel(box)) rows.push_back("relabel " + r);
    return rows;
  }

  ServiceBox box;
};

TEST_F(ServiceKill, TheNextStartRepairsAKillBetweenAnyTwoSteps) {
  pending();
  ASSERT_EQ(box.run_wlinit().status, 0);
  const std::vector<std::string> whole = state();
  ASSERT_EQ(whole.back(), "relabel 1");
  ASSERT_GT(whole.size(), 3u);
  const std::vector<std::string> nothing;
  ASSERT_EQ(entries_below(box, kTmp), nothing);

  int killed = 0, after_status = 0;
  for (int nth = 1; nth < 400; ++nth) {
    SCOPED_TRACE("killed at step " + std::to_string(nth));
    pending();
    RunResult r = box.run_fn([nth] {
      if (!testsupport::kill_at_call({SYS_unlink, SYS_unlinkat, SYS_rename, SYS_renameat,
                                      SYS_renameat2, SYS_fsync, SYS_fdatasync},
                                     nth)) {
        return 3;
      }
      wlinit::HalvoWhlistInitProc().run_halvoWhlistInit();
      return 0;
    });
    if (r.status == 3) GTEST_SKIP() << "needs seccomp's user notification";
    // Every step was passed: the sweep is over.
    if (r.status == 0) break;
    ASSERT_EQ(r.status, -1) << r.err;
    ++killed;
    bool status_set = relabel(box) == std::vector<std::string>{"1"};
    bool left = !entries_below(box, kTmp).empty() || box.exists("/.exectl");
    after_status += status_set && left;

    RunResult next = box.run_wlinit();
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(state(), whole);
    EXPECT_EQ(entries_below(box, kTmp), nothing);
    EXPECT_FALSE(box.exists("/.exectl"));
    if (HasFailure()) return;
  }
  // The status commit, the scan list, the scan input and the marker: at least the last three
  // kills came after the status was set.
  EXPECT_GE(after_status, 3);
  EXPECT_GT(killed, after_status);
  RecordProperty("kills", killed);
  RecordProperty("kills_after_the_status", after_status);
}

}  // namespace
}  // namespace wltest
