// The dpkg hook with the real dpkg: a small package installed, upgraded and removed in a
// sandbox with a dpkg database of its own, the hook run by dpkg after each step and the whitelist
// service after it. The rows must hold exactly the installed version's files and digests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/support/elf.hpp"
#include "tests/support/exchanger.hpp"
#include "tests/support/require_system.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/whitelist_db.hpp"
#include "tests/support/wlinit_fixture.hpp"
#include "util/fd.hpp"

namespace {

using testsupport::RunResult;
using testsupport::TempDir;

// A version of the package: its files (path -> bytes).
using Files = std::map<std::string, std::string>;

std::string program_bytes(const std::string& tag) {
  return testsupport::read_file("/usr/bin/true").value_or("") + tag;
}

// The MD5 sum of `bytes` as md5sum writes it.
std::string md5_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum;
  unsigned size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), sum.data(), &size, EVP_md5(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex += "0123456789abcdef"[sum[i] >> 4];
    hex += "0123456789abcdef"[sum[i] & 15];
  }
  return hex;
}

// A version of a package: its name, version, files (path -> bytes) and what its control area
// says besides.
struct Package {
  Package(std::string v, Files f, std::string n = "hh")
      : name(std::move(n)), version(std::move(v)), files(std::move(f)) {}
  std::string name;
  std::string version;
  Files files;
  std::vector<std::string> conffiles;
  std::string control;  // more control fields, each line ending in a newline
  bool fifo = false;    // a FIFO at /opt/<name>/fifo: dpkg installs it; it is never read
  std::map<std::string, std::string> links;    // path -> the link's target
  std::map<std::string, std::string> scripts;  // maintainer script (preinst, postrm...) -> text
  // Ships an md5sums file as debhelper writes it (conffiles left out), with these paths written
  // as given instead of the plain ones; without it, dpkg makes its own, conffiles included.
  bool debhelper_sums = false;
  std::map<std::string, std::string> sums_paths;
  std::string arch = "all";
};

// Builds NAME_VERSION.deb from `p` with dpkg-deb; its path on the host.
std::string build_package(const TempDir& dir, const Package& p) {
  std::string root = dir / (p.name + "-" + p.version);
  testsupport::write_file(root + "/DEBIAN/control",
                          "Package: " + p.name + "\nVersion: " + p.version +
                              "\nArchitecture: " + p.arch +
                              "\nMaintainer: halvo-utils tests "
                              "<tests@localhost>\n" +
                              p.control + "Description: files for the dpkg hook\n");
  if (!p.conffiles.empty()) {
    std::string text;
    for (const std::string& c : p.conffiles) text += c + "\n";
    testsupport::write_file(root + "/DEBIAN/conffiles", text);
  }
  for (const auto& [path, bytes] : p.files) testsupport::write_file(root + path, bytes, 0755);
  for (const auto& [name, text] : p.scripts)
    testsupport::write_file(root + "/DEBIAN/" + name, text, 0755);
  for (const auto& [path, target] : p.links) {
    testsupport::make_dirs(root + path.substr(0, path.rfind('/')));
    if (::symlink(target.c_str(), (root + path).c_str()) != 0) return {};
  }
  if (p.debhelper_sums) {
    std::string sums;
    for (const auto& [path, bytes] : p.files) {
      if (std::find(p.conffiles.begin(), p.conffiles.end(), path) != p.conffiles.end()) continue;
      auto named = p.sums_paths.find(path);
      sums += md5_hex(bytes) + "  " +
              (named == p.sums_paths.end() ? path.substr(1) : named->second) + "\n";
    }
    testsupport::write_file(root + "/DEBIAN/md5sums", sums);
  }
  if (p.fifo && ::mkfifo((root + "/opt/" + p.name + "/fifo").c_str(), 0644) != 0) return {};
  std::string deb = dir / (p.name + "_" + p.version + ".deb");
  if (testsupport::sh("dpkg-deb --root-owner-group --build " + root + " " + deb + " >/dev/null") !=
      0) {
    return {};
  }
  return deb;
}

std::string build_package(const TempDir& dir, const std::string& version, const Files& files) {
  Package p(version, files);
  p.fifo = true;
  return build_package(dir, p);
}

class DpkgHook : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SYSTEM(box);
    if (::access("/usr/bin/dpkg", X_OK) != 0 || ::access("/usr/bin/dpkg-deb", X_OK) != 0) {
      GTEST_SKIP() << "dpkg is not installed";
    }
    wltest::make_db(box, 1);
    for (const char* d : {"/var/lib/dpkg/info", "/var/lib/dpkg/updates", "/var/lib/dpkg/triggers",
                          "/var/log", "/etc/dpkg/dpkg.cfg.d"}) {
      box.mkdir(d);
    }
    box.write("/var/lib/dpkg/status", "");
    box.write("/var/lib/dpkg/available", "");
    box.write("/etc/dpkg/dpkg.cfg.d/halvo-utils",
              "post-invoke=" + testsupport::program("halvo-dpkg-hook") + "\n");
    // The package that brings the hook is installed: from here on it follows the changes.
    RunResult first = box.run({testsupport::program("halvo-dpkg-hook")});
    ASSERT_EQ(first.status, 0) << first.err;
  }

  RunResult dpkg(const std::string& args) const {
    return box.run({"/bin/sh", "-c", "dpkg " + args + " 2>&1"});
  }

  // Installs `files` as version `version` with dpkg, then runs the service.
  void install(const std::string& version, const Files& files) {
    std::string deb = build_package(tmp, version, files);
    ASSERT_FALSE(deb.empty());
    box.write("/pkgs/hh.deb", *testsupport::read_file(deb));
    RunResult r = dpkg("-i /pkgs/hh.deb");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("halvo-dpkg-hook: 1 packages installed or upgraded"), std::string::npos)
        << r.out;
    // The hook hands the files to the service and asks for a run that clears nothing.
    EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"7"});
    EXPECT_NE(halvoctl("status").out.find("updates wait for the service"), std::string::npos);
    RunResult service = box.run_wlinit();
    ASSERT_EQ(service.status, 0) << service.err;
    EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});
    EXPECT_NE(halvoctl("status").out.find("; nothing waits"), std::string::npos);
    expect_verified();
  }

  // Installs `p` with dpkg (and the hook after it); dpkg's output.
  RunResult dpkg_install(const Package& p, const std::string& how = "-i") {
    std::string deb = build_package(tmp, p);
    if (deb.empty()) return {};
    std::string in_box = "/pkgs/" + p.name + "_" + p.version + ".deb";
    box.write(in_box, *testsupport::read_file(deb));
    return dpkg(how + " " + in_box);
  }
  // Installs `p` with dpkg while the hook is not configured, as if the hook ran later.
  RunResult dpkg_install_without_hook(const Package& p) {
    std::string cfg = *box.read("/etc/dpkg/dpkg.cfg.d/halvo-utils");
    box.write("/etc/dpkg/dpkg.cfg.d/halvo-utils", "");
    RunResult r = dpkg_install(p);
    box.write("/etc/dpkg/dpkg.cfg.d/halvo-utils", cfg);
    return r;
  }
  RunResult hook() const { return box.run({testsupport::program("halvo-dpkg-hook")}); }
  // The scan inputs waiting in the service's directory.
  std::vector<std::string> inputs() const { return wltest::entries_below(box, wltest::kTmp); }
  // The paths each waiting input names, sorted, without what a line carries after its path.
  std::map<std::string, std::vector<std::string>> input_paths() const {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& name : inputs()) {
      std::vector<std::string>& paths = out[name];
      std::string text = box.read(std::string(wltest::kTmp) + "/" + name).value_or("");
      for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        paths.push_back(line.substr(0, line.find('\0')));
      }
      std::sort(paths.begin(), paths.end());
    }
    return out;
  }
  // Writes `bytes` into the file at `path` as the user kNobody, through the file itself (its
  // inode stays); the exit status of the writer, 0 when it could.
  int write_as_nobody(const std::string& path, const std::string& bytes) const {
    return box
        .run_fn([&] {
          if (::setresgid(testsupport::kNobody, testsupport::kNobody, testsupport::kNobody) != 0 ||
              ::setresuid(testsupport::kNobody, testsupport::kNobody, testsupport::kNobody) != 0) {
            return 125;
          }
          int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          if (fd < 0) return 1;
          bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
          ::close(fd);
          return ok ? 0 : 2;
        })
        .status;
  }

  RunResult halvoctl(const std::string& args) const {
    return box.run({"/bin/sh", "-c", testsupport::program("halvoctl") + " " + args});
  }
  // Every row matches its file on the disk.
  void expect_verified() const {
    RunResult verify = halvoctl("verify");
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }

  // The rows, and what they must be for `files`: each listed file with its type and digest.
  std::vector<std::string> rows() const {
    return wltest::db_rows(box, "select path,type,hash from exectl_whlist order by path");
  }
  // path|value of every row of `table`, whose value column is `column`.
  std::vector<std::string> rows_of(const std::string& table, const std::string& column) const {
    return wltest::db_rows(box, "select path," + column + " from " + table + " order by path");
  }
  std::vector<std::string> expected(const Files& files) const {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files) {
      std::string type = bytes.starts_with("#!") ? "script"
                         : path.ends_with(".so") ? "library"
                                                 : "program";
      out.push_back(path + "|" + type + "|" + wltest::digest_of(box, path));
    }
    // In the order of rows(): by path (Files is).
    return out;
  }

  wltest::ServiceBox box;
  TempDir tmp;
};

TEST_F(DpkgHook, RowsFollowInstallUpgradeAndRemoval) {
  const Files v1 = {
      {"/opt/hh/bin/prog", program_bytes("v1")},
      {"/opt/hh/lib/libhh.so", testsupport::elf_file(ET_DYN) + "v1"},
      {"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"},
      {"/opt/hh/share/with blank", "#!/bin/sh\necho blank\n"},
      {"/opt/hh/share/not \xff utf-8", "#!/bin/sh\necho bytes\n"},
  };
  install("1", v1);
  EXPECT_EQ(rows(), expected(v1));
  // Labelled as new original files.
  EXPECT_EQ(box.label("/opt/hh/bin/prog"), "none:none:original");

  // The upgrade changes two files, drops one and brings a new one.
  const Files v2 = {
      {"/opt/hh/bin/prog", program_bytes("v2")},
      {"/opt/hh/lib/libhh.so", testsupport::elf_file(ET_DYN) + "v2"},
      {"/opt/hh/bin/run2", "#!/bin/sh\necho v2\n"},
      {"/opt/hh/share/with blank", "#!/bin/sh\necho blank\n"},
  };
  install("2", v2);
  EXPECT_EQ(rows(), expected(v2));

  RunResult removal = dpkg("-r hh");
  ASSERT_EQ(removal.status, 0) << removal.out;
  EXPECT_NE(removal.out.find("0 packages installed or upgraded, 1 removed"), std::string::npos)
      << removal.out;
  EXPECT_EQ(rows(), std::vector<std::string>{});
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});
  expect_verified();
}

TEST_F(DpkgHook, AFailureNeverFailsDpkgAndTheNextRunRepairs) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  // The database refuses every change: dpkg still succeeds, and the hook keeps its old state.
  ASSERT_TRUE(
      wltest::db_exec(box,
                      "create trigger no_status before update on relabel_status begin select "
                      "raise(abort, 'refused'); end;"));
  std::string deb = build_package(tmp, "1", v1);
  box.write("/pkgs/hh.deb", *testsupport::read_file(deb));
  RunResult r = dpkg("-i /pkgs/hh.deb");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("the next package operation tries again"), std::string::npos) << r.out;
  // SQLite's own reason is named.
  EXPECT_NE(r.out.find("halvo-dpkg-hook: cannot update /etc/halvo/db/whlist.db: refused\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});

  ASSERT_TRUE(wltest::db_exec(box, "drop trigger no_status;"));
  RunResult again = dpkg("--configure -a");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"7"});
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(v1));
}

// A merged /usr: the package lists its files through links to directories (/bin -> usr/bin on
// Debian 12). The rows, labels and removals are those of the real paths, as a scan of the whole
// system names them; the links themselves are left alone.
TEST_F(DpkgHook, FilesListedThroughDirectoryLinksHaveRowsUnderTheirRealPaths) {
  box.mkdir("/opt/m/usr/bin");
  box.mkdir("/opt/m/usr/lib");
  box.symlink("usr/bin", "/opt/m/bin");
  box.symlink("usr/lib", "/opt/m/lib");
  // A row an earlier hook wrote under the listed path.
  ASSERT_TRUE(wltest::db_exec(box,
                              "insert into exectl_whlist(path,hash,type,exectl) values "
                              "('/opt/m/bin/prog','00','program','original')"));
  const Files real = {{"/opt/m/usr/bin/prog", program_bytes("m")},
                      {"/opt/m/usr/lib/libm.so", testsupport::elf_file(ET_DYN) + "m"},
                      {"/opt/m/usr/bin/tool", "#!/bin/sh\necho tool\n"}};
  const Package p("1", {{"/opt/m/bin/prog", program_bytes("m")},
                        {"/opt/m/lib/libm.so", testsupport::elf_file(ET_DYN) + "m"},
                        {"/opt/m/usr/bin/tool", "#!/bin/sh\necho tool\n"}});
  RunResult r = dpkg_install(p);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(wltest::entries_below(box, "/opt/m/usr"),
            (std::vector<std::string>{"bin/prog", "bin/tool", "lib/libm.so"}));
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(real));
  EXPECT_EQ(box.label("/opt/m/usr/bin/prog"), "none:none:original");
  EXPECT_EQ(testsupport::xattr_label(box.host("/opt/m/bin")), std::nullopt);
  expect_verified();

  // dpkg removes the links with the files listed through them, in the list's reverse order: what
  // is gone loses its row, whatever dpkg left on disk keeps it.
  RunResult removal = dpkg("-r hh");
  ASSERT_EQ(removal.status, 0) << removal.out;
  EXPECT_FALSE(box.exists("/opt/m/bin/."));
  Files left;
  for (const auto& [path, bytes] : real) {
    if (box.exists(path)) left[path] = bytes;
  }
  EXPECT_LT(left.size(), real.size());
  EXPECT_EQ(rows(), expected(left)) << removal.out;
  expect_verified();
}

// Only a file whose bytes are the ones dpkg unpacked, and that no user but root can replace
// before the service digests it, is labelled and handed over; the rest is named once.
TEST_F(DpkgHook, OnlyFilesAsDpkgInstalledThemAreTrusted) {
  // Installed without the hook; then one file changes before the hook runs.
  const Files v1 = {{"/opt/hh/bin/prog", program_bytes("v1")},
                    {"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  ASSERT_EQ(dpkg_install_without_hook({"1", v1}).status, 0);
  box.write("/opt/hh/bin/prog", program_bytes("planted"), 0755);
  RunResult r = hook();
  EXPECT_NE(r.err.find("left out, not as dpkg installed them: /opt/hh/bin/prog (not the content "
                       "dpkg installed)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(box.label("/opt/hh/bin/prog"), std::nullopt);
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected({{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}}));
}

// Directories of the package that another user can change: whatever the user does with their
// files while the hook runs, nothing in them or below them is labelled or whitelisted.
TEST_F(DpkgHook, FilesAUserCanReplaceAreLeftOutWhileTheUserRaces) {
  struct Case {
    const char* dir;
    uid_t owner;
    unsigned mode;
  };
  const Case cases[] = {{"/opt/hh/user", testsupport::kNobody, 0755},
                        {"/opt/hh/group", 0, 0775},
                        {"/opt/hh/all", 0, 0777},
                        {"/opt/hh/sticky", 0, 01777},
                        {"/opt/hh/others", 0, 0757},
                        {"/opt/hh/others-only", 0, 0703}};
  Files files = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  for (const Case& c : cases) {
    box.mkdir(c.dir);
    ASSERT_EQ(::chown(box.host(c.dir).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(box.host(c.dir).c_str(), c.mode), 0);
    files[std::string(c.dir) + "/tool"] = "#!/bin/sh\necho shipped\n";
    // Below such a directory, even a root-owned one does not help.
    files[std::string(c.dir) + "/sub/tool"] = "#!/bin/sh\necho deeper\n";
  }
  // The user's own program, exchanged with the shipped file all the time.
  box.write("/opt/hh/user/evil", "#!/bin/sh\necho evil\n", 0755);
  ASSERT_EQ(
      ::chown(box.host("/opt/hh/user/evil").c_str(), testsupport::kNobody, testsupport::kNobody),
      0);
  RunResult r;
  {
    testsupport::Exchanger racer(box.host("/opt/hh/user/tool"), box.host("/opt/hh/user/evil"));
    r = dpkg_install({"1", files});
  }
  ASSERT_EQ(r.status, 0) << r.out;
  for (const Case& c : cases) {
    for (std::string f : {std::string(c.dir) + "/tool", std::string(c.dir) + "/sub/tool"}) {
      EXPECT_NE(r.out.find(f + " (replaceable by a user other than root)"), std::string::npos)
          << f << "\n"
          << r.out;
      EXPECT_EQ(box.label(f), std::nullopt) << f;
    }
  }
  EXPECT_EQ(box.label("/opt/hh/user/evil"), std::nullopt);
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected({{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}}));
}

// A file named in a special list keeps the values halvo-init --set-special gives it across an
// upgrade (a new inode without a label), and its rows are the ones that labelling and the
// service's load give.
TEST_F(DpkgHook, SpecialListsValuesSurviveAnUpgrade) {
  box.write("/usr/share/halvo-utils/data/secadm_list", "/opt/hh/bin/prog\n");
  box.write("/usr/share/halvo-utils/data/readonly_list", "/opt/hh/bin/prog\n");
  // A directory in a list stands for every file below it; a link for itself and its target.
  box.write("/usr/share/halvo-utils/data/audadm_list", "/opt/hh/lib\n/opt/hh-link\n");
  box.symlink("/opt/hh/bin/run", "/opt/hh-link");
  const Files v1 = {{"/opt/hh/bin/prog", program_bytes("v1")},
                    {"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"},
                    {"/opt/hh/bin/plain", "#!/bin/sh\necho plain\n"},
                    {"/opt/hh/lib/libhh.so", testsupport::elf_file(ET_DYN) + "v1"}};
  install("1", v1);
  Files v2 = v1;
  v2["/opt/hh/bin/prog"] = program_bytes("v2");
  v2["/opt/hh/lib/libhh.so"] = testsupport::elf_file(ET_DYN) + "v2";
  install("2", v2);
  const std::map<std::string, std::string> labels = {
      {"/opt/hh/bin/prog", "secadm:readonly:original"},
      {"/opt/hh/bin/run", "audadm:none:original"},
      {"/opt/hh/bin/plain", "none:none:original"},
      {"/opt/hh/lib/libhh.so", "audadm:none:original"}};
  for (const auto& [path, label] : labels) EXPECT_EQ(box.label(path), label) << path;
  EXPECT_EQ(rows(), expected(v2));
  EXPECT_EQ(
      rows_of("exectl_whlist", "exectl"),
      (std::vector<std::string>{"/opt/hh/bin/plain|original", "/opt/hh/bin/prog|original",
                                "/opt/hh/bin/run|original", "/opt/hh/lib/libhh.so|original"}));
  EXPECT_EQ(rows_of("filepro_whlist", "filepro"),
            std::vector<std::string>{"/opt/hh/bin/prog|readonly"});
  // What the hook gave them is what --set-special gives them.
  RunResult special = box.run({testsupport::program("halvo-init"), "--set-special"});
  ASSERT_EQ(special.status, 0) << special.err;
  for (const auto& [path, label] : labels) EXPECT_EQ(box.label(path), label) << path;
}

// A directory in a special list stands for the files below it, and only those: not for the files
// of a directory whose name begins with its name.
TEST_F(DpkgHook, AListedDirectoryCoversItsOwnFilesNotThoseOfANamesake) {
  box.write("/usr/share/halvo-utils/data/audadm_list", "/opt/x/lib\n");
  const Files files = {{"/opt/x/lib/libx.so", testsupport::elf_file(ET_DYN) + "x"},
                       {"/opt/x/libexec/tool", "#!/bin/sh\necho tool\n"},
                       {"/opt/x/lib.d/run", "#!/bin/sh\necho run\n"}};
  RunResult r = dpkg_install({"1", files});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::map<std::string, std::string> labels = {{"/opt/x/lib/libx.so", "audadm:none:original"},
                                                     {"/opt/x/libexec/tool", "none:none:original"},
                                                     {"/opt/x/lib.d/run", "none:none:original"}};
  for (const auto& [path, label] : labels) EXPECT_EQ(box.label(path), label) << path;
  // What the hook gave them is what --set-special gives them.
  for (const auto& [path, label] : labels) box.set_label(path, "none:none:original");
  RunResult special = box.run({testsupport::program("halvo-init"), "--set-special"});
  ASSERT_EQ(special.status, 0) << special.err;
  for (const auto& [path, label] : labels) EXPECT_EQ(box.label(path), label) << path;
}

// A link that a package ships and a special list names gets the list's value itself, as
// --set-special gives it, beside the file it leads to.
TEST_F(DpkgHook, AShippedLinkNamedInAListGetsTheListsValue) {
  box.write("/usr/share/halvo-utils/data/secadm_list", "/opt/hh/bin/admin\n");
  Package p("1", {{"/opt/hh/bin/run", "#!/bin/sh\necho run\n"}});
  p.links = {{"/opt/hh/bin/admin", "run"}};
  RunResult r = dpkg_install(p);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(box.label("/opt/hh/bin/admin"), "secadm:none:original");
  EXPECT_EQ(box.label("/opt/hh/bin/run"), "secadm:none:original");
  box.set_label("/opt/hh/bin/admin", "none:none:original");
  RunResult special = box.run({testsupport::program("halvo-init"), "--set-special"});
  ASSERT_EQ(special.status, 0) << special.err;
  EXPECT_EQ(box.label("/opt/hh/bin/admin"), "secadm:none:original");
}

// dpkg's status file is read stanza by stanza: a package of several architectures ("Multi-Arch:
// same", known by name:arch) before another package leaves that one known by its name alone. So
// the other package, unpacked but not configured yet, is looked at again once configured, and
// its conffile is handed over then.
TEST_F(DpkgHook, AMultiArchFieldBelongsToItsOwnStanzaAlone) {
  RunResult arch = box.run({"/usr/bin/dpkg", "--print-architecture"});
  ASSERT_EQ(arch.status, 0) << arch.err;
  Package aa("1", {{"/opt/aa/lib/libaa.so", testsupport::elf_file(ET_DYN) + "aa"}}, "aa");
  aa.arch = arch.out.substr(0, arch.out.find('\n'));
  aa.control = "Multi-Arch: same\n";
  RunResult first = dpkg_install(aa);
  ASSERT_EQ(first.status, 0) << first.out;
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"},
                    {"/etc/hh/hook.sh", "#!/bin/sh\necho conffile\n"}};
  Package hh("1", v1);
  hh.conffiles = {"/etc/hh/hook.sh"};
  RunResult unpack = dpkg_install(hh, "--unpack");
  ASSERT_EQ(unpack.status, 0) << unpack.out;
  std::string status = *box.read("/var/lib/dpkg/status");
  ASSERT_LT(status.find("Package: aa\n"), status.find("Package: hh\n")) << status;
  RunResult configure = dpkg("--configure hh");
  ASSERT_EQ(configure.status, 0) << configure.out;
  EXPECT_EQ(box.label("/etc/hh/hook.sh"), "none:none:original");
  ASSERT_EQ(box.run_wlinit().status, 0);
  std::vector<std::string> want = expected(v1);
  for (const std::string& row : expected({{"/opt/aa/lib/libaa.so", ""}})) want.push_back(row);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows(), want);
}

// A file the hook looks at again without a new inode (its package's list rewritten, as after a
// configure) keeps the role and filepro fields the administrator gave it.
TEST_F(DpkgHook, AFileThatKeepsItsInodeKeepsItsRoleAndFilepro) {
  install("1", {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}});
  box.set_label("/opt/hh/bin/run", "audadm:verify:original");
  std::string list = *box.read("/var/lib/dpkg/info/hh.list");
  box.write("/var/lib/dpkg/info/hh.list", list + "\n");
  ASSERT_EQ(hook().status, 0);
  EXPECT_EQ(box.label("/opt/hh/bin/run"), "audadm:verify:original");
}

// A diverted file is where dpkg put it, not where the package lists it.
TEST_F(DpkgHook, DivertedFilesAreFollowedToWhereDpkgPutThem) {
  RunResult divert =
      box.run({"/bin/sh", "-c",
               "dpkg-divert --local --add --rename --divert /opt/dv/prog.real /opt/dv/prog 2>&1"});
  ASSERT_EQ(divert.status, 0) << divert.out;
  box.mkdir("/opt/dv");
  RunResult r = dpkg_install({"1", {{"/opt/dv/prog", program_bytes("dv")}}});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(box.exists("/opt/dv/prog.real"));
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected({{"/opt/dv/prog.real", program_bytes("dv")}}));
  EXPECT_EQ(box.label("/opt/dv/prog.real"), "none:none:original");

  RunResult removal = dpkg("-r hh");
  ASSERT_EQ(removal.status, 0);
  EXPECT_FALSE(box.exists("/opt/dv/prog.real")) << removal.out;
  EXPECT_EQ(rows(), std::vector<std::string>{}) << removal.out;
}

// A diversion that a package's preinst adds moves another package's file, whose list stays as it
// was; its removal moves the file back. Each time the moved file has its row where it is, and
// no row stays where nothing is left. Names with blanks are read whole from the diversions.
TEST_F(DpkgHook, DiversionsOfAnotherPackageMoveTheRowsWithTheFiles) {
  const std::string bb_bytes = program_bytes("bb");
  ASSERT_EQ(dpkg_install({"1", {{"/opt/dv/x y", bb_bytes}}, "bb"}).status, 0);
  ASSERT_EQ(box.run_wlinit().status, 0);
  ASSERT_EQ(rows(), expected({{"/opt/dv/x y", bb_bytes}}));

  Package aa("1", {{"/opt/dv/x y", program_bytes("aa")}}, "aa");
  aa.scripts["preinst"] =
      "#!/bin/sh\nset -e\nif [ \"$1\" = install ]; then\n  dpkg-divert --package aa --rename "
      "--divert '/opt/dv/x y.real' --add '/opt/dv/x y'\nfi\n";
  aa.scripts["postrm"] =
      "#!/bin/sh\nset -e\nif [ \"$1\" = remove ]; then\n  dpkg-divert --package aa --rename "
      "--remove '/opt/dv/x y'\nfi\n";
  RunResult r = dpkg_install(aa);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("1 packages installed or upgraded, 0 removed, 1 whose files a diversion "
                       "moved"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(box.read("/opt/dv/x y.real"), bb_bytes);
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(),
            expected({{"/opt/dv/x y", aa.files.begin()->second}, {"/opt/dv/x y.real", bb_bytes}}));
  EXPECT_EQ(box.label("/opt/dv/x y.real"), "none:none:original");
  expect_verified();

  r = dpkg("-r aa");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(box.read("/opt/dv/x y"), bb_bytes);
  EXPECT_FALSE(box.exists("/opt/dv/x y.real"));
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected({{"/opt/dv/x y", bb_bytes}})) << r.out;
  expect_verified();
}

// dpkg-divert run by the administrator runs no hook: the next run of the hook, whatever dpkg did
// in it, finds the diversion changed and moves the rows with the files.
TEST_F(DpkgHook, ALocalDiversionIsFollowedByTheNextRun) {
  const std::string bb_bytes = program_bytes("bb");
  const Package bb("1", {{"/opt/dv/x", bb_bytes}, {"/opt/dv/y", "#!/bin/sh\necho y\n"}}, "bb");
  ASSERT_EQ(dpkg_install(bb).status, 0);
  ASSERT_EQ(box.run_wlinit().status, 0);
  ASSERT_EQ(rows(), expected(bb.files));

  auto divert = [this](const std::string& how) {
    RunResult r =
        box.run({"/bin/sh", "-c", "dpkg-divert --local --rename " + how + " /opt/dv/x 2>&1"});
    EXPECT_EQ(r.status, 0) << r.out;
  };
  divert("--add");
  ASSERT_EQ(box.read("/opt/dv/x.distrib"), bb_bytes);
  RunResult r = hook();
  EXPECT_NE(r.err.find("0 packages installed or upgraded, 0 removed, 1 whose files a diversion "
                       "moved: 2 files labelled, 1 rows removed, scan input "),
            std::string::npos)
      << r.err;
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(),
            expected({{"/opt/dv/x.distrib", bb_bytes}, {"/opt/dv/y", bb.files.at("/opt/dv/y")}}));
  // Nothing changed since: nothing to do.
  r = hook();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(inputs(), std::vector<std::string>{});

  // Taken back, and noticed by the hook of another package's installation.
  divert("--remove");
  r = dpkg_install({"1", {{"/opt/hh/bin/run", "#!/bin/sh\n"}}});
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(box.run_wlinit().status, 0);
  Files all = bb.files;
  all["/opt/hh/bin/run"] = "#!/bin/sh\n";
  EXPECT_EQ(rows(), expected(all)) << r.out;
  expect_verified();
}

// A diversion that passes to another holder, to the same place, changes whose file it moves: the
// administrator's diversion of bb's file becomes bb's own, and bb's file is back at its path.
TEST_F(DpkgHook, ADiversionThatChangesHandsIsFollowed) {
  const std::string bb_bytes = program_bytes("bb");
  const Package bb("1", {{"/opt/dv/x", bb_bytes}}, "bb");
  ASSERT_EQ(dpkg_install(bb).status, 0);
  auto divert = [this](const std::string& how) {
    RunResult r = box.run({"/bin/sh", "-c", how + " 2>&1"});
    EXPECT_EQ(r.status, 0) << r.out;
  };
  divert("dpkg-divert --local --rename --add /opt/dv/x");
  ASSERT_EQ(hook().status, 0);
  ASSERT_EQ(box.run_wlinit().status, 0);
  ASSERT_EQ(rows(), expected({{"/opt/dv/x.distrib", bb_bytes}}));

  divert(
      "dpkg-divert --local --rename --remove /opt/dv/x && dpkg-divert --package bb --divert "
      "/opt/dv/x.distrib --add /opt/dv/x");
  ASSERT_EQ(box.read("/opt/dv/x"), bb_bytes);
  ASSERT_EQ(hook().status, 0);
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(bb.files));
  expect_verified();
}

// A program's row goes only where its path surely holds nothing: a path that cannot be looked
// up (a directory on its way swapped for a link loop) keeps its row when its package is handled
// again.
TEST_F(DpkgHook, APathThatCannotBeLookedUpKeepsItsRow) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho run\n"},
                    {"/opt/hh/y", "#!/bin/sh\necho y\n"}};
  install("1", v1);
  const std::vector<std::string> before = rows();
  ASSERT_EQ(before, expected(v1));
  ASSERT_EQ(::rename(box.host("/opt/hh/bin").c_str(), box.host("/opt/hh/bin.old").c_str()), 0);
  box.symlink("bin", "/opt/hh/bin");
  // A diversion of the package's other file has it handled again.
  RunResult d = box.run({"/bin/sh", "-c", "dpkg-divert --local --rename --add /opt/hh/y 2>&1"});
  ASSERT_EQ(d.status, 0) << d.out;
  ASSERT_EQ(hook().status, 0);
  ASSERT_EQ(box.run_wlinit().status, 0);
  std::vector<std::string> after = rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.front(), before.front());
  EXPECT_TRUE(after.back().starts_with("/opt/hh/y.distrib|")) << after.back();
}

// A listed path that holds no program any more loses its row: an upgrade makes scripts a link, a
// directory and a data file, and another package takes a path over as a link.
TEST_F(DpkgHook, APathThatStopsBeingAProgramLosesItsRow) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho run\n"},
                    {"/opt/hh/bin/tolink", "#!/bin/sh\necho tolink\n"},
                    {"/opt/hh/bin/todir", "#!/bin/sh\necho todir\n"},
                    {"/opt/hh/bin/todata", "#!/bin/sh\necho todata\n"},
                    {"/opt/hh/bin/shared", "#!/bin/sh\necho shared\n"}};
  install("1", v1);
  ASSERT_EQ(rows(), expected(v1));

  Package v2("2", {{"/opt/hh/bin/run", "#!/bin/sh\necho run\n"},
                   {"/opt/hh/bin/todir/readme", "read me\n"},
                   {"/opt/hh/bin/todata", "now plain text\n"},
                   {"/opt/hh/bin/shared", "#!/bin/sh\necho shared\n"}});
  v2.links = {{"/opt/hh/bin/tolink", "run"}};
  RunResult r = dpkg_install(v2);
  ASSERT_EQ(r.status, 0) << r.out;
  Package hh2("1", {}, "hh2");
  hh2.links = {{"/opt/hh/bin/shared", "run"}};
  hh2.control = "Replaces: hh\n";
  r = dpkg_install(hh2);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(box.exists("/opt/hh/bin/todir/readme"));
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected({{"/opt/hh/bin/run", "#!/bin/sh\necho run\n"}}));
  expect_verified();
}

// Names with blanks, read from dpkg's files as dpkg reads them: a conffile's sum in the status is
// the last word of its line before " obsolete" (debhelper's md5sums leave conffiles out), and an
// md5sums path is all that follows the two blanks after the sum, a leading blank included and a
// leading "./" taken off.
TEST_F(DpkgHook, NamesWithBlanksHaveTheirSums) {
  Files v1 = {{"/etc/hh/my hook.sh", "#!/bin/sh\necho my\n"},
              {"/etc/hh/old hook.sh", "#!/bin/sh\necho old\n"},
              {"/opt/hh/bin/two  blanks ", "#!/bin/sh\necho two\n"},
              {"/ hh lead", "#!/bin/sh\necho lead\n"},
              {"/opt/hh/bin/dotted", "#!/bin/sh\necho dotted\n"}};
  Package p("1", v1);
  p.conffiles = {"/etc/hh/my hook.sh", "/etc/hh/old hook.sh"};
  p.debhelper_sums = true;
  p.sums_paths = {{"/opt/hh/bin/dotted", "./opt/hh/bin/dotted"}};
  RunResult r = dpkg_install(p);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(v1));

  // The upgrade no longer ships one conffile: dpkg keeps it, listed, with its sum and "obsolete".
  Files v2 = v1;
  v2.erase("/etc/hh/old hook.sh");
  v2["/etc/hh/my hook.sh"] = "#!/bin/sh\necho my 2\n";
  Package p2("2", v2);
  p2.conffiles = {"/etc/hh/my hook.sh"};
  p2.debhelper_sums = true;
  r = dpkg_install(p2);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_NE(
      box.read("/var/lib/dpkg/status")
          ->find(" /etc/hh/old hook.sh " + md5_hex(v1["/etc/hh/old hook.sh"]) + " obsolete\n"),
      std::string::npos);
  EXPECT_EQ(r.out.find("left out"), std::string::npos) << r.out;
  ASSERT_EQ(box.run_wlinit().status, 0);
  v1["/etc/hh/my hook.sh"] = v2["/etc/hh/my hook.sh"];
  EXPECT_EQ(rows(), expected(v1));
  expect_verified();
}

// A conffile is in place only once its package is configured (apt unpacks and configures in two
// dpkg runs): the hook hands it over then.
TEST_F(DpkgHook, ConffilesAreHandedOverOnceTheirPackageIsConfigured) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"},
                    {"/etc/hh/hook.sh", "#!/bin/sh\necho conffile\n"}};
  Package p("1", v1);
  p.conffiles = {"/etc/hh/hook.sh"};
  RunResult unpack = dpkg_install(p, "--unpack");
  ASSERT_EQ(unpack.status, 0) << unpack.out;
  EXPECT_FALSE(box.exists("/etc/hh/hook.sh"));
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected({{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}}));

  RunResult configure = dpkg("--configure hh");
  ASSERT_EQ(configure.status, 0) << configure.out;
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(v1));
  // Configured, the package is not looked at again; nor once removed with its conffiles kept.
  RunResult again = hook();
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(inputs(), std::vector<std::string>{});
  ASSERT_EQ(dpkg("-r hh").status, 0);
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected({{"/etc/hh/hook.sh", "#!/bin/sh\necho conffile\n"}}));
  again = hook();
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(inputs(), std::vector<std::string>{});
}

// Only a missing index means a first run; an index, or a copy of the diversions, that cannot be
// read fails the run and keeps the state, and the run after it repairs.
TEST_F(DpkgHook, AnUnreadableStateFailsTheRunAndKeepsTheState) {
  Files installed;
  for (const std::string name : {"index", "diversions"}) {
    SCOPED_TRACE(name);
    const std::string state = "/var/lib/halvo-utils/dpkg/" + name;
    box.write(state + ".good", *box.read(state));
    ASSERT_EQ(::unlink(box.host(state).c_str()), 0);
    box.mkdir(state);
    const std::string path = "/opt/" + name + "/run";
    installed[path] = "#!/bin/sh\n";
    RunResult r = dpkg_install({"1", {{path, installed[path]}}, name});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("halvo-dpkg-hook: cannot read " + state + ": "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the next package operation tries again"), std::string::npos) << r.out;
    EXPECT_TRUE(box.exists(state + "/."));
    EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});

    ASSERT_EQ(::rmdir(box.host(state).c_str()), 0);
    ASSERT_EQ(::rename(box.host(state + ".good").c_str(), box.host(state).c_str()), 0);
    ASSERT_EQ(hook().status, 0);
    ASSERT_EQ(box.run_wlinit().status, 0);
    EXPECT_EQ(rows(), expected(installed));
  }
}

// A file of dpkg's database that exists but cannot be read fails the run: what the hook would
// trust without it is unknown. The state stays, and the run after it repairs.
TEST_F(DpkgHook, AnUnreadableFileOfDpkgFailsTheRun) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  ASSERT_EQ(dpkg_install_without_hook({"1", v1}).status, 0);
  std::string sums = *box.read("/var/lib/dpkg/info/hh.md5sums");
  ASSERT_EQ(::unlink(box.host("/var/lib/dpkg/info/hh.md5sums").c_str()), 0);
  box.mkdir("/var/lib/dpkg/info/hh.md5sums");
  RunResult r = hook();
  EXPECT_NE(r.err.find("halvo-dpkg-hook: cannot read /var/lib/dpkg/info/hh.md5sums: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(inputs(), std::vector<std::string>{});
  EXPECT_EQ(box.label("/opt/hh/bin/run"), std::nullopt);

  ASSERT_EQ(::rmdir(box.host("/var/lib/dpkg/info/hh.md5sums").c_str()), 0);
  box.write("/var/lib/dpkg/info/hh.md5sums", sums);
  ASSERT_EQ(hook().status, 0);
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(v1));
}

// A package's file list that exists but cannot be read (here by a hook without the capability
// to override file modes) fails the run: the package's files are neither labelled nor handed
// over, and the state stays, so that the run after it handles the package.
TEST_F(DpkgHook, AnUnreadableFileListFailsTheRunAndTheNextRunRepairs) {
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  ASSERT_EQ(dpkg_install_without_hook({"1", v1}).status, 0);
  const std::string list = box.host("/var/lib/dpkg/info/hh.list");
  ASSERT_EQ(::chmod(list.c_str(), 0), 0);
  const char* no_override = "-dac_override,-dac_read_search";
  RunResult r = box.run({"/usr/bin/setpriv", std::string("--inh-caps=") + no_override,
                         std::string("--bounding-set=") + no_override,
                         testsupport::program("halvo-dpkg-hook")});
  EXPECT_NE(r.err.find("halvo-dpkg-hook: cannot read the file list of hh: "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the next package operation tries again"), std::string::npos) << r.err;
  EXPECT_EQ(inputs(), std::vector<std::string>{});
  EXPECT_EQ(box.label("/opt/hh/bin/run"), std::nullopt);

  ASSERT_EQ(::chmod(list.c_str(), 0644), 0);
  RunResult again = hook();
  EXPECT_NE(again.err.find("1 packages installed or upgraded"), std::string::npos) << again.err;
  EXPECT_EQ(box.label("/opt/hh/bin/run"), "none:none:original");
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(v1));
}

// A second package operation while the first one's input still waits adds an input of its own.
TEST_F(DpkgHook, AnInputThatWaitsIsNeverOverwritten) {
  ASSERT_EQ(dpkg_install({"1", {{"/opt/hh/bin/a", "#!/bin/sh\na\n"}}}).status, 0);
  ASSERT_EQ(dpkg_install({"1", {{"/opt/hh2/b", "#!/bin/sh\n"}}, "hh2"}).status, 0);
  EXPECT_EQ(input_paths(), (std::map<std::string, std::vector<std::string>>{
                               {"scan_0001", {"/opt/hh/bin/a"}}, {"scan_0002", {"/opt/hh2/b"}}}));
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected({{"/opt/hh/bin/a", "#!/bin/sh\na\n"}, {"/opt/hh2/b", "#!/bin/sh\n"}}));
}

// The hook's input takes the number after the highest one of the inputs that wait, counting only
// names of the prefix and at most ten digits. Another writer's line for a file the hook hands
// over carries no record: it stays where it waits.
TEST_F(DpkgHook, AnInputIsNumberedAfterTheHighestWaitingOne) {
  box.write("/etc/halvo/tmp/scan_0041", "/opt/a\n/opt/hh/bin/a\n");
  box.write("/etc/halvo/tmp/scan_0000000099", "/opt/b\n");   // ten digits: counts
  box.write("/etc/halvo/tmp/scan_00000000999", "/opt/c\n");  // eleven: not an input of the hook
  box.write("/etc/halvo/tmp/scan_7x", "/opt/d\n");
  box.write("/etc/halvo/tmp/list_scan_0500", "");
  ASSERT_EQ(dpkg_install({"1", {{"/opt/hh/bin/a", "#!/bin/sh\n"}}}).status, 0);
  EXPECT_EQ(inputs(),
            (std::vector<std::string>{"list_scan_0500", "scan_0000000099", "scan_00000000999",
                                      "scan_0041", "scan_0100", "scan_7x"}));
  EXPECT_EQ(input_paths()["scan_0100"], std::vector<std::string>{"/opt/hh/bin/a"});
  EXPECT_EQ(box.read("/etc/halvo/tmp/scan_0041"), "/opt/a\n/opt/hh/bin/a\n");
}

// The name the hook gives its input is one the service loads, at the widths that matter: the
// first input (four digits), the one after 9999, the widest number the service takes, and when
// the number after the highest waiting one would be wider.
TEST_F(DpkgHook, TheServiceLoadsTheInputTheHookNames) {
  struct Case {
    const char* waiting;  // an input already there, of another writer; nullptr: none
    const char* written;  // the name the hook gives its own
  };
  const Case cases[] = {
      {nullptr, "scan_0001"},
      {"scan_9999", "scan_10000"},
      {"scan_0999999999", "scan_1000000000"},
      {"scan_9999999998", "scan_9999999999"},
      // The number after it would be too wide to be loaded: the lowest free one is taken.
      {"scan_9999999999", "scan_0001"},
  };
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    std::vector<std::string> waiting;
    if (c.waiting) {
      box.write(std::string(wltest::kTmp) + "/" + c.waiting, "/opt/not-there\n");
      waiting.push_back(c.waiting);
    }
    const Files files = {{"/opt/hh/bin/a", "#!/bin/sh\necho " + std::to_string(version) + "\n"}};
    RunResult r = dpkg_install({std::to_string(version++), files});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> expected_inputs = waiting;
    expected_inputs.push_back(c.written);
    std::sort(expected_inputs.begin(), expected_inputs.end());
    EXPECT_EQ(inputs(), expected_inputs);
    RunResult service = box.run_wlinit();
    ASSERT_EQ(service.status, 0) << service.err;
    // Loaded: the row holds this version's digest, and nothing is left waiting.
    EXPECT_EQ(rows(), expected(files));
    EXPECT_EQ(inputs(), std::vector<std::string>{});
  }
}

// The hook asks for a run only where none is pending: a pending rebuild keeps its status.
TEST_F(DpkgHook, APendingStatusOtherThanDoneIsKept) {
  for (const char* status : {"0", "2", "3", "7"}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(wltest::db_exec(box, std::string("update relabel_status set relabel=") + status));
    ASSERT_EQ(
        dpkg_install({status, {{"/opt/hh/bin/run", std::string("#!/bin/sh\n") + status}}}).status,
        0);
    EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{status});
  }
}

// An upgrade that keeps every name (its list keeps its size) is handled all the same.
TEST_F(DpkgHook, AnUpgradeWithTheSameNamesIsHandled) {
  install("1", {{"/opt/hh/bin/run", "#!/bin/sh\necho 1\n"}});
  const Files v2 = {{"/opt/hh/bin/run", "#!/bin/sh\necho 2\n"}};
  install("2", v2);
  EXPECT_EQ(rows(), expected(v2));
}

// A file that its package no longer lists but another package now owns keeps its row.
TEST_F(DpkgHook, AFileTakenOverByAnotherPackageKeepsItsRow) {
  install("1", {{"/opt/hh/bin/run", "#!/bin/sh\necho 1\n"},
                {"/opt/hh/bin/shared", "#!/bin/sh\necho hh\n"}});
  // hh2 takes the file over; dpkg drops it from hh's list.
  const std::string taken = "#!/bin/sh\necho hh2\n";
  Package hh2("1", {{"/opt/hh/bin/shared", taken}}, "hh2");
  hh2.control = "Replaces: hh\n";
  RunResult r = dpkg_install(hh2);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(box.read("/var/lib/dpkg/info/hh.list")->find("shared"), std::string::npos);
  ASSERT_EQ(box.run_wlinit().status, 0);
  const Files both = {{"/opt/hh/bin/run", "#!/bin/sh\necho 1\n"}, {"/opt/hh/bin/shared", taken}};
  EXPECT_EQ(rows(), expected(both));
  // An upgrade of hh that no longer lists it at all leaves it too.
  install("2", {{"/opt/hh/bin/run", "#!/bin/sh\necho 1\n"}});
  EXPECT_EQ(rows(), expected(both));
}

// dpkg runs while a run of the service is between collecting its inputs and ending (held in its
// first load by a database lock): the package's input comes in late, is kept from the run's
// clean-up, and another pass of the same start loads it.
TEST_F(DpkgHook, APackageInstalledDuringAServiceRunIsLoadedByThatStart) {
  const Files v1 = {{"/opt/hh/bin/prog", program_bytes("v1")},
                    {"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  std::string deb = build_package(tmp, "1", v1);
  ASSERT_FALSE(deb.empty());
  box.write("/pkgs/hh.deb", *testsupport::read_file(deb));
  Files all = v1;
  all["/opt/app/early"] = "#!/bin/sh\necho early\n";
  box.write("/opt/app/early", all["/opt/app/early"], 0755);
  box.write("/etc/halvo/tmp/scan_0001", "/opt/app/early\n");
  box.write("/.exectl", "");
  ASSERT_TRUE(wltest::db_exec(box, "UPDATE relabel_status SET relabel=7"));

  testsupport::DbWriteHold hold(box.host(wltest::kDb));
  ASSERT_TRUE(hold.held());
  auto service = box.start_wlinit();
  ASSERT_TRUE(wltest::wait_until([this] { return box.exists("/etc/halvo/tmp/list_scan_0001"); }));
  auto install = std::async(std::launch::async, [this] { return dpkg("-i /pkgs/hh.deb"); });
  // The hook has written its input; it then waits for the database too.
  bool written = wltest::wait_until([this] { return box.exists("/etc/halvo/tmp/scan_0002"); });
  hold.release();
  RunResult r = install.get();
  RunResult s = service.get();
  EXPECT_TRUE(written);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("halvo-dpkg-hook: 1 packages installed or upgraded"), std::string::npos)
      << r.out;
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(rows(), expected(all));
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});
  EXPECT_TRUE(wltest::entries_below(box, wltest::kTmp).empty());
  EXPECT_FALSE(box.exists("/.exectl"));
  expect_verified();
}

// dpkg runs while a run of the service ends (held in setting the status by a database lock, the
// temp directory locked): the hook waits for the run to end, so its input is not cleaned up with
// the run's inputs, and the status it leaves pending has the next start load the package.
TEST_F(DpkgHook, APackageInstalledWhileAServiceRunEndsWaitsForTheNextStart) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"}};
  std::string deb = build_package(tmp, "1", v1);
  ASSERT_FALSE(deb.empty());
  box.write("/pkgs/hh.deb", *testsupport::read_file(deb));
  box.write("/.exectl", "");
  ASSERT_TRUE(wltest::db_exec(box, "UPDATE relabel_status SET relabel=7"));

  testsupport::DbWriteHold hold(box.host(wltest::kDb));
  ASSERT_TRUE(hold.held());
  auto service = box.start_wlinit();
  // Nothing to scan or load: the run's first write is the status, with the temp directory locked.
  bool ending = wltest::wait_until([this] { return wltest::tmp_locks(box).held == 1; });
  std::future<RunResult> install;
  bool hook_waited = false;
  if (ending) {
    install = std::async(std::launch::async, [this] { return dpkg("-i /pkgs/hh.deb"); });
    // Well within the run's wait for the database.
    hook_waited = wltest::wait_until([this] { return wltest::tmp_locks(box).waiting == 1; }, 8);
  }
  hold.release();
  RunResult s = service.get();
  ASSERT_TRUE(ending) << "the run never locked the temp directory";
  RunResult r = install.get();
  EXPECT_TRUE(hook_waited);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("halvo-dpkg-hook: 1 packages installed or upgraded"), std::string::npos)
      << r.out;
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(wltest::entries_below(box, wltest::kTmp), std::vector<std::string>{"scan_0001"});
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"7"});
  EXPECT_EQ(rows(), std::vector<std::string>{});

  RunResult next = box.run_wlinit();
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(rows(), expected(v1));
  EXPECT_EQ(wltest::relabel(box), std::vector<std::string>{"1"});
  EXPECT_TRUE(wltest::entries_below(box, wltest::kTmp).empty());
  expect_verified();
}

// apt unpacks, then configures; the postinst gives a file that the unpack run handed over to a
// user (as dpkg-statoverride does). The configure run refuses it and takes back what still waits
// for it, its line and its label: the user's bytes never get a row.
TEST_F(DpkgHook, AFileAMaintainerScriptGivesAUserIsTakenBack) {
  const std::string run = "#!/bin/sh\necho p2\n";
  Package p("1", {{"/opt/p2/tool", program_bytes("p2")}, {"/opt/p2/run", run}}, "p2");
  p.scripts["postinst"] = "#!/bin/sh\nchown 65534 /opt/p2/tool\n";
  RunResult unpack = dpkg_install(p, "--unpack");
  ASSERT_EQ(unpack.status, 0) << unpack.out;
  EXPECT_EQ(box.label("/opt/p2/tool"), "none:none:original");
  using Inputs = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(input_paths(), (Inputs{{"scan_0001", {"/opt/p2/run", "/opt/p2/tool"}}}));

  RunResult configure = dpkg("--configure p2");
  ASSERT_EQ(configure.status, 0) << configure.out;
  EXPECT_NE(configure.out.find("/opt/p2/tool (replaceable by a user other than root)"),
            std::string::npos)
      << configure.out;
  EXPECT_EQ(box.label("/opt/p2/tool"), std::nullopt);
  EXPECT_EQ(box.label("/opt/p2/run"), "none:none:original");
  EXPECT_EQ(input_paths(), (Inputs{{"scan_0001", {"/opt/p2/run"}}}));

  ASSERT_EQ(write_as_nobody("/opt/p2/tool", program_bytes("user")), 0);
  RunResult service = box.run_wlinit();
  ASSERT_EQ(service.status, 0) << service.err;
  EXPECT_EQ(rows(), expected({{"/opt/p2/run", run}}));
  EXPECT_EQ(box.label("/opt/p2/tool"), std::nullopt);
}

// Where no hook runs after the change (a chroot, an earlier pass of the service still going), the
// service checks each file the hook handed over against what the hook vouched for, on the handle
// it digests: a file that is no longer that one is left out and named. Lines that others wrote
// carry no record and are taken as before.
TEST_F(DpkgHook, TheServiceLeavesOutAFileThatIsNoLongerTheOneVouchedFor) {
  const std::string keep = "#!/bin/sh\necho keep\n";
  const std::string mine = "#!/bin/sh\necho mine\n";
  const Files v1 = {{"/opt/hh/bin/chowned", program_bytes("a")},
                    {"/opt/hh/bin/replaced", "#!/bin/sh\necho b\n"},
                    {"/opt/hh/open/tool", "#!/bin/sh\necho c\n"},
                    {"/opt/hh/bin/keep", keep}};
  ASSERT_EQ(dpkg_install({"1", v1}).status, 0);
  ASSERT_EQ(inputs(), std::vector<std::string>{"scan_0001"});
  // A user given the file rewrites it in place.
  ASSERT_EQ(::chown(box.host("/opt/hh/bin/chowned").c_str(), testsupport::kNobody, 0), 0);
  ASSERT_EQ(write_as_nobody("/opt/hh/bin/chowned", program_bytes("user")), 0);
  // Another file in its place, root's but not the one dpkg unpacked.
  box.write("/opt/hh/bin/replaced.new", "#!/bin/sh\necho other\n", 0755);
  ASSERT_EQ(::rename(box.host("/opt/hh/bin/replaced.new").c_str(),
                     box.host("/opt/hh/bin/replaced").c_str()),
            0);
  // A directory that every user can change.
  ASSERT_EQ(::chmod(box.host("/opt/hh/open").c_str(), 0777), 0);
  // An administrator's list, without records, naming a file a user owns.
  box.write("/opt/app/mine", mine, 0755);
  ASSERT_EQ(::chown(box.host("/opt/app/mine").c_str(), testsupport::kNobody, 0), 0);
  box.write("/etc/halvo/tmp/scan_0500", "/opt/app/mine\n");

  RunResult service = box.run_wlinit();
  ASSERT_EQ(service.status, 0) << service.err;
  EXPECT_EQ(rows(), expected({{"/opt/hh/bin/keep", keep}, {"/opt/app/mine", mine}}));
  for (const char* f : {"/opt/hh/bin/chowned", "/opt/hh/bin/replaced", "/opt/hh/open/tool"}) {
    EXPECT_NE(service.err.find(std::string("left out ") + f +
                               ": not the file the dpkg hook vouched for\n"),
              std::string::npos)
        << f << "\n"
        << service.err;
  }
  EXPECT_EQ(service.err.find("/opt/hh/bin/keep"), std::string::npos) << service.err;
}

// An unconfigured package is handled by every dpkg run until it is configured; what it handed
// over and has not changed since (a name with a blank too) is neither hashed nor queued again,
// only what is new.
TEST_F(DpkgHook, AnUnconfiguredPackageQueuesOnlyWhatIsNew) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"},
                    {"/opt/hh/bin/my run", "#!/bin/sh\necho blank\n"},
                    {"/etc/hh/hook.sh", "#!/bin/sh\necho conffile\n"}};
  Package p("1", v1);
  p.conffiles = {"/etc/hh/hook.sh"};
  ASSERT_EQ(dpkg_install(p, "--unpack").status, 0);
  using Inputs = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(input_paths(), (Inputs{{"scan_0001", {"/opt/hh/bin/my run", "/opt/hh/bin/run"}}}));
  // Unrelated runs: another package, and a run with nothing to do.
  ASSERT_EQ(dpkg_install({"1", {{"/opt/hh2/b", "#!/bin/sh\n"}}, "hh2"}).status, 0);
  RunResult idle = hook();
  EXPECT_EQ(idle.err.find("left out"), std::string::npos) << idle.err;
  EXPECT_EQ(input_paths(), (Inputs{{"scan_0001", {"/opt/hh/bin/my run", "/opt/hh/bin/run"}},
                                   {"scan_0002", {"/opt/hh2/b"}}}));
  // The file the service has already taken is not queued again either.
  ASSERT_EQ(box.run_wlinit().status, 0);
  ASSERT_EQ(hook().status, 0);
  EXPECT_EQ(input_paths(), Inputs{});

  ASSERT_EQ(dpkg("--configure hh").status, 0);
  EXPECT_EQ(input_paths(), (Inputs{{"scan_0001", {"/etc/hh/hook.sh"}}}));
  ASSERT_EQ(box.run_wlinit().status, 0);
  Files all = v1;
  all["/opt/hh2/b"] = "#!/bin/sh\n";
  EXPECT_EQ(rows(), expected(all));
}

// A file that cannot be labelled (here: immutable) keeps its package pending: once the cause is
// gone the next run labels it and hands it over.
TEST_F(DpkgHook, AFileThatCannotBeLabelledIsTriedAgain) {
  const Files v1 = {{"/opt/hh/bin/run", "#!/bin/sh\necho v1\n"},
                    {"/opt/hh/bin/other", "#!/bin/sh\necho other\n"}};
  ASSERT_EQ(dpkg_install_without_hook({"1", v1}).status, 0);
  auto set_immutable = [this](bool on) {
    util::Fd fd(::open(box.host("/opt/hh/bin/run").c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  };
  if (!set_immutable(true)) GTEST_SKIP() << "the sandbox's file system has no immutable files";
  RunResult failed = hook();
  ASSERT_TRUE(set_immutable(false));
  EXPECT_NE(failed.err.find("halvo-dpkg-hook: cannot label /opt/hh/bin/run: "), std::string::npos)
      << failed.err;
  using Inputs = std::map<std::string, std::vector<std::string>>;
  EXPECT_EQ(input_paths(), (Inputs{{"scan_0001", {"/opt/hh/bin/other"}}}));

  RunResult repaired = hook();
  EXPECT_EQ(repaired.err.find("cannot label"), std::string::npos) << repaired.err;
  EXPECT_EQ(box.label("/opt/hh/bin/run"), "none:none:original");
  EXPECT_EQ(input_paths(),
            (Inputs{{"scan_0001", {"/opt/hh/bin/other"}}, {"scan_0002", {"/opt/hh/bin/run"}}}));
  ASSERT_EQ(box.run_wlinit().status, 0);
  EXPECT_EQ(rows(), expected(v1));
}

}  // namespace
