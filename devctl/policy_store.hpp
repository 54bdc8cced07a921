// The policy file as a store: each operation takes the file's lock, reads and checks it, and
// saves its change by replacing the file whole, keeping the original of a damaged file first.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "devctl/xml_text.hpp"
#include "util/fd.hpp"

namespace devctl {

enum class IfUnreadable { fail, create_default };

// Operations on a policy file take turns, each from its read to its save: two that both read
// the old file would each save their own change, and the first would be lost. The file is
// replaced on every save, so the lock is held on its directory. Without the directory there is
// no file to change, and the operation fails on its own.
class PolicyLock {
 public:
  explicit PolicyLock(const std::string& path);

 private:
  util::Fd fd_;  // closing it lets the next operation in
};

// The parsed policy file and its root, checked against the shared rules, held for one
// operation.
struct Policy {
  explicit Policy(const std::string& path) : lock(path) {}

  PolicyLock lock;
  xml::XmlDoc doc;
  xmlNode* root = nullptr;
  // The file as it was read, when it was damaged: recovery stops at the damage, so a save
  // would drop everything after it.
  std::optional<std::string> damaged;
  struct stat file {};
};

// Parses the policy file from the bytes of one open file, so that the bytes kept of a damaged
// file are those that were parsed. When it cannot be opened or read, libxml2 tries by name
// and reports why, as the operations that create a missing file expect.
void read_policy(Policy& policy, const std::string& path, int extra_options = 0);

// Locks and reads the policy file for the operation `op` and checks its root; nullopt (with a
// message for a wrong root) when there is nothing to work on.
std::optional<Policy> open_policy(const std::string& path, const char* op, IfUnreadable unreadable);

// Writes the whole document over `path` through a temporary file in the same directory, so
// that a crash or a full disk leaves the old policy file rather than a cut one.
bool save_policy(xmlDoc* doc, const std::string& path, const char* op);

// Saves the changed policy, keeping a damaged original first. 0 saved, -1 otherwise.
int save_result(const Policy& policy, const std::string& path, const char* op);

}  // namespace devctl
