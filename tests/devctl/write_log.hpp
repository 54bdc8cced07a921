// The order in which a piece of code finished writing files below some directories, seen
// through inotify: "bind", "1-1/authorized", ...
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace devctl::testing {

class WriteLog {
 public:
  // Watches `dirs`; names in the log are relative to `base`.
  WriteLog(const std::string& base, const std::vector<std::string>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& d : dirs) {
      int wd = ::inotify_add_watch(fd_.get(), (base + "/" + d).c_str(), IN_CLOSE_WRITE);
      prefix_[wd] = d.empty() ? "" : d + "/";
    }
  }

  std::vector<std::string> writes() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[8192];
    ssize_t n;
    while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0) out.push_back(prefix_[ev->wd] + ev->name);
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return out;
  }

 private:
  util::Fd fd_;
  std::map<int, std::string> prefix_;
};

}  // namespace devctl::testing
