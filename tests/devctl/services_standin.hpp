// The service switches' surroundings in a sandbox: daemon files placed under an overlay of /usr,
// and a stand-in systemctl that records each call.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/sandbox.hpp"

namespace devctl_test {

// The daemon files live under /usr, which the sandbox takes read-only from the machine: an
// overlay lets the test place them there while every change lands in `changes`.
inline bool overlay_usr(const testsupport::Sandbox& sb, const testsupport::TempDir& changes) {
  testsupport::make_dirs(changes / "upper");
  testsupport::make_dirs(changes / "work");
  std::string options =
      "lowerdir=/usr,upperdir=" + (changes / "upper") + ",workdir=" + (changes / "work");
  return ::mount("overlay", sb.host("/usr").c_str(), "overlay", 0, options.c_str()) == 0;
}

// -1 when the file is missing, else its permission bits.
inline int mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Records each call with the mode its service's daemon has at that moment, so the order of
// mode change and unit command shows in the log.
inline std::string systemctl_script(int exit_code) {
  return "#!/bin/sh\n"
         "case \"$2\" in cups.service) d=/usr/sbin/cupsd;; *) d=/usr/lib/bluetooth/bluetoothd;; "
         "esac\n"
         "echo \"$* mode=$(stat -c %a $d)\" >> /tmp/systemctl.log\n"
         "exit " +
         std::to_string(exit_code) + "\n";
}

}  // namespace devctl_test
