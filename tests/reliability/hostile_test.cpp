// Hostile input: lines of a megabyte, NUL bytes, invalid UTF-8, paths with blanks and
// newlines in the lists of halvo-init; a device list whose fields all overflow; policy files
// with comments, DTDs and entity declarations, which must neither be expanded nor fetched;
// labels at the edge of their size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devctl/device_info.hpp"
#include "devctl/policy_file.hpp"
#include "label/label.hpp"
#include "label/special_lists.hpp"
#include "tests/devctl/policy_test_util.hpp"
#include "tests/init/init_system.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "util/fd.hpp"

namespace testsupport {
namespace {

const std::string kMegabyteLine = std::string(1 << 20, 'x');

// Names that a user may give a file, and how the input list names them.
struct HostileName {
  std::string path;
  bool listed;  // whether a scan list can carry it
};

const std::vector<HostileName> kNames = {
    {"/opt/a b", true},
    {"/opt/ lead", true},
    {"/opt/tail ", true},
    {"/opt/double  blank", true},
    // Split at every blank, its line would give a row for /opt/two with this file's digest.
    {"/opt/two program", true},
    {"/opt/\xff\xfe\xc3 bad utf8", true},
    // A list is one path a line: a name with a newline reaches it as two lines, neither of
    // which names a file.
    {"/opt/new\nline", false},
};

TEST(HostileLists, ScanAndLoadKeepEveryNameWhole) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  std::string input;
  std::vector<std::string> expected_rows;
  for (const HostileName& n : kNames) {
    sys.put_script(n.path);
    input += n.path + "\n";
    if (n.listed) expected_rows.push_back(n.path + "|" + sm3_hex(*sys.read(n.path), n.path));
  }
  // Unlisted: it must get no row from the line of "/opt/two program".
  sys.put_script("/opt/two");
  sys.put_script("/opt/plain");
  input += kMegabyteLine + "\n" + std::string("/opt/plain\0junk\n", 16) + "\n\n";
  expected_rows.push_back("/opt/plain|" + sm3_hex(*sys.read("/opt/plain"), "/opt/plain"));
  std::sort(expected_rows.begin(), expected_rows.end());
  sys.write("/tmp/in", input);
  sys.mkdir("/out");

  RunResult scan = sys.init({"--scan", "/tmp/in", "-o", "/out"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  auto list = sys.read("/out/list_in");
  ASSERT_TRUE(list);
  EXPECT_EQ(std::count(list->begin(), list->end(), '\n'), static_cast<long>(expected_rows.size()));

  RunResult load = sys.init({"--init-whlist", "/out/list_in"});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(sys.query("select path, hash from exectl_whlist order by path"), expected_rows);
}

TEST(HostileLists, SpecialListLabelsNamesWithBlanksAndSkipsTheRest) {
  InitSystem sys;
  REQUIRE_SYSTEM(sys);
  for (const HostileName& n : kNames) sys.put_script(n.path);
  sys.put_script("/opt/plain");
  std::vector<std::string> lines = {kMegabyteLine, std::string("/opt/plain\0junk", 15)};
  for (const HostileName& n : kNames) lines.push_back(n.path);
  sys.list("readonly_list", lines);
  RunResult r = sys.run_fn([] {
    label::label_list(util::Root(), label::kReadonlyList);
    return 0;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  for (const HostileName& n : kNames) {
    EXPECT_EQ(sys.label(n.path),
              n.listed ? std::optional<std::string>("none:readonly:unknown") : std::nullopt)
        << n.path;
  }
  EXPECT_EQ(sys.label("/opt/plain"), "none:readonly:unknown");
}

TEST(HostileDeviceList, OverlongFieldsMegabyteLinesAndNulBytes) {
  TempDir dir;
  const std::string path = dir / "device_info";
  const std::string over = "123#123456#123456#" + std::string(128, 'N') + "#" +
                           std::string(128, 'Q') + "#" + std::string(128, 'S') + "#" +
                           std::string(20, 'D') + "#12#\n";
  write_file(path, over + kMegabyteLine + "\n" +
                       std::string("2#1f#ab#Di\0sk#Maker#S#1-1#0#\n", 29) +
                       "3#1f#ab#\xff\xfe#(null)#\xc3#1-2#0#\n");
  std::vector<devctl::devinfo_record> recs = devctl::devctl_xml_read_sys_devinfo(path);
  ASSERT_EQ(recs.size(), 2u);
  // The NUL byte ends the line's text: the name is cut there and the fields after it are empty.
  EXPECT_EQ(recs[0].type, 2);
  EXPECT_STREQ(recs[0].name, "Di");
  EXPECT_STREQ(recs[0].serial, "");
  EXPECT_EQ(recs[1].type, 3);
  EXPECT_STREQ(recs[1].display, "\xff\xfe");

  // Stored in the policy, invalid UTF-8 is escaped in the serial and becomes '?' in the name;
  // the file stays well-formed and the device finds its node.
  const std::string policy_path = dir / "devctl.xml";
  devctl::devctl_xml_ensure_policy_file(policy_path);
  devctl::devctl_perm_request req{};
  req.pid = recs[1].pid;
  req.vid = recs[1].vid;
  req.special_type = recs[1].type;
  std::memcpy(req.serial, recs[1].serial, sizeof req.serial);
  std::memcpy(req.display, recs[1].display, sizeof req.display);
  ASSERT_EQ(devctl::devctl_xml_add_perm(&req, policy_path), 0);
  EXPECT_EQ(read_file(policy_path), devctl::testing::policy(devctl::testing::escaped_device_node(
                                        "31", "171", "\\xc3", "??", "3", "0")));
  EXPECT_EQ(devctl::devctl_xml_add_perm(&req, policy_path), devctl::kPolicyPresent);
}

// A local TCP port that counts the connections made to it.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_.get(), 8) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  int connections() const {
    int n = 0;
    while (util::Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC))) ++n;
    return n;
  }

 private:
  util::Fd fd_;
  int port_ = 0;
};

// Runs `op` in a child limited to `seconds`; its exit status, or -1 when it was killed.
int bounded(const std::function<int()>& op, unsigned seconds = 30) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(op());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The operations of the policy file, each run on `file` in a child that may take 30 seconds;
// `check` looks at the file each left.
void each_operation(
    const std::string& path, const std::string& file,
    const std::function<void(const std::string& op, const std::string& after)>& check) {
  using namespace devctl;
  using namespace devctl::testing;
  devctl_perm_request dev = device_request(31, 171, "lol");
  devctl_perm_request cdrom = class_request(5, 0, 1);
  devctl_sm_request sm{};
  const std::vector<std::pair<std::string, std::function<int()>>> ops = {
      {"add", [&] { return devctl_xml_add_perm(&dev, path); }},
      {"remove", [&] { return devctl_xml_remove_perm(&dev, path); }},
      {"update", [&] { return devctl_xml_update_perm(&cdrom, path); }},
      {"clear", [&] { return devctl_xml_clear_sm(path); }},
      {"wireless add", [&] { return devctl_xml_wireless_ctl_add("home", path); }},
      {"wireless del", [&] { return devctl_xml_wireless_ctl_del("home", path); }},
      {"second layout add", [&] { return devctl_sm_xml_add_perm(&sm, path); }},
      {"second layout remove", [&] { return devctl_sm_xml_remove_perm(&sm, path); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    write_file(path, file);
    EXPECT_NE(bounded(op), -1) << "the operation did not end";
    check(name, *read_file(path));
  }
}

TEST(HostilePolicy, EntitiesAreNeitherExpandedNorFetched) {
  using namespace devctl::testing;
  TempDir dir;
  Listener net;
  ASSERT_NE(net.port(), 0);
  const std::string secret = dir / "secret";
  write_file(secret, "SECRET-CONTENT");
  const std::string url = "http://127.0.0.1:" + std::to_string(net.port());
  const std::string file =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE devctl_root SYSTEM \"" +
      url +
      "/dtd\" [<!ENTITY ser \"lol\">"
      "<!ENTITY ext SYSTEM \"file://" +
      secret + "\"><!ENTITY net SYSTEM \"" + url +
      "/e\">]>\n"
      "<devctl_root><!-- kept --><?pi kept?>" +
      device_node("31", "171", "&ser;", "&ext;", "1", "1") + class_node("cdrom", "5", "0") +
      "<devctl_node dev_class=\"wireless\">&net;</devctl_node></devctl_root>\n";
  each_operation(dir / "devctl.xml", file, [&](const std::string& op, const std::string& after) {
    EXPECT_EQ(after.find("SECRET-CONTENT"), std::string::npos) << "an external entity was read";
    // Declarations, references and comments stay as they were written.
    for (const char* kept : {"<!ENTITY ser \"lol\">", "<!-- kept -->", "<?pi kept?>"}) {
      EXPECT_NE(after.find(kept), std::string::npos) << kept << "\n" << after;
    }
    if (op != "clear" && op != "remove") {
      EXPECT_NE(after.find("&ext;"), std::string::npos) << after;
      EXPECT_NE(after.find("&net;"), std::string::npos) << after;
    }
  });
  EXPECT_EQ(net.connections(), 0) << "libxml2 went to the network";
}

TEST(HostilePolicy, BillionLaughsEndQuicklyWithoutExpansion) {
  using namespace devctl::testing;
  TempDir dir;
  // Ten levels of ten references: expanded, 30 GB of "lol".
  std::string laughs = "<!ENTITY l0 \"lol\">";
  for (int i = 1; i <= 10; ++i) {
    laughs += "<!ENTITY l" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  const std::string file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE devctl_root [" +
                           laughs + "]>\n<devctl_root>" +
                           device_node("31", "171", "&l10;", "x", "1", "1") +
                           "<devctl_node dev_class=\"&l10;\"/></devctl_root>\n";
  each_operation(dir / "devctl.xml", file, [&](const std::string&, const std::string& after) {
    EXPECT_LT(after.size(), file.size() + 1000) << "entities were expanded";
  });
}

// A field change that would make the label too long to read back is refused: written, the
// label would be cut at 256 bytes, its exectl field lost, and every later read of it fail.
TEST(HostileLabels, ChangeThatWouldOverflowTheLabelIsRefused) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, "");
  struct Case {
    std::string label;
    int result;
    std::string after;
  };
  const std::string filepro(239, 'v');
  const std::vector<Case> cases = {
      // 254 bytes become 256.
      {"none:" + filepro + "x:original", -1, "none:" + filepro + "x:original"},
      // 253 bytes become 255, the longest label a read takes.
      {"none:" + filepro + ":original", 0, "secadm:" + filepro + ":original"},
  };
  for (const Case& c : cases) {
    set_xattr_label(path, c.label);
    errno = 0;
    EXPECT_EQ(label::label_set_role(path, "secadm"), c.result) << c.label.size();
    if (c.result < 0) {
      EXPECT_EQ(errno, ERANGE);
    }
    EXPECT_EQ(xattr_label(path), c.after);
    std::string role;
    EXPECT_EQ(label::label_read_role(path, role), 0);
  }
}

}  // namespace
}  // namespace testsupport
