#include "devctl/policy_store.hpp"

#include <fcntl.h>
#include <libxml/xmlerror.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <tuple>
#include <vector>

#include "devctl/policy_file.hpp"
#include "devctl/policy_nodes.hpp"
#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/path_text.hpp"
#include "util/report.hpp"

namespace devctl {

using namespace xml;

namespace {

// Recovery mode keeps a slightly damaged policy file usable. Entities are never substituted
// (no XML_PARSE_NOENT), and no DTD or entity is fetched over the network.
constexpr int kReadOptions = XML_PARSE_RECOVER | XML_PARSE_NONET;

// The whole content of the open file `fd`; nullopt when it cannot be read.
std::optional<std::string> read_all(int fd) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || content.size() + static_cast<size_t>(n) > INT_MAX) return std::nullopt;
    content.append(buf, static_cast<size_t>(n));
  }
}

// Kept originals of damaged policy files are named `<file>.damaged-<UTC time>`; the newest
// kKeptDamaged of them stay.
constexpr std::string_view kDamagedSuffix = ".damaged-";
constexpr size_t kTimeLength = 26;  // 20240131T235959.123456789Z
constexpr size_t kKeptDamaged = 3;

// The kept originals of `base` in `dir`, oldest first.
std::vector<std::string> kept_originals(int dir, const std::string& base) {
  std::vector<std::string> names;
  util::Fd copy(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  util::Dir stream(copy ? ::fdopendir(copy.get()) : nullptr);
  if (!stream) return names;
  copy.release();  // the stream owns it now
  std::string prefix = base + std::string(kDamagedSuffix);
  while (const dirent* entry = ::readdir(stream.get())) {
    std::string_view name = entry->d_name;
    if (name.size() == prefix.size() + kTimeLength && name.starts_with(prefix)) {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool holds(int dir, const std::string& name, const std::string& content) {
  util::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return read_all(fd.get()) == content;
}

// Writes `content` as the new file `name` in `dir` with the owner and permissions of `like`,
// never over an existing file. A failed write leaves nothing.
bool write_new_file(int dir, const std::string& name, const std::string& content,
                    const struct stat& like) {
  util::Fd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fchown(fd.get(), like.st_uid, like.st_gid) == 0 &&
       ::fchmod(fd.get(), like.st_mode & 0777) == 0 && ::fsync(fd.get()) == 0 && fd.close();
  if (!ok) {
    int saved = errno;
    ::unlinkat(dir, name.c_str(), 0);
    errno = saved;
  }
  return ok;
}

// Keeps the original of a damaged policy file beside it before the first save over it, and
// says so. An earlier run that kept the same bytes and then failed to save has kept them
// already. False, with a message, when they cannot be kept: the save is then not made.
bool keep_damaged(const Policy& policy, const std::string& path, const char* op) {
  std::string dir_path = util::dir_of(path);
  std::string base(util::base_name(path));
  util::Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> kept;
  if (dir) kept = kept_originals(dir.get(), base);
  bool already = !kept.empty() && holds(dir.get(), kept.back(), *policy.damaged);
  if (!already) {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm utc;
    ::gmtime_r(&now.tv_sec, &utc);
    char stamp[kTimeLength + 1];
    size_t length = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    std::snprintf(stamp + length, sizeof stamp - length, ".%09ldZ", now.tv_nsec);
    kept.push_back(base + std::string(kDamagedSuffix) + stamp);
    if (!dir || !write_new_file(dir.get(), kept.back(), *policy.damaged, policy.file)) {
      util::report(util::Kind::error, "%s: %s is damaged and its original cannot be kept: %s\n", op,
                   path.c_str(), std::strerror(errno));
      return false;
    }
    for (size_t i = 0; i + kKeptDamaged < kept.size(); ++i) {
      std::ignore = ::unlinkat(dir.get(), kept[i].c_str(), 0);
    }
  }
  util::report(util::Kind::error,
               "%s: %s was damaged; what could be read is saved, the original is kept as %s/%s\n",
               op, path.c_str(), dir_path.c_str(), kept.back().c_str());
  return true;
}

}  // namespace

PolicyLock::PolicyLock(const std::string& path) {
  fd_.reset(::open(util::dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) return;
  while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

void read_policy(Policy& policy, const std::string& path, int extra_options) {
  xmlResetLastError();
  int options = kReadOptions | extra_options;
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::optional<std::string> content;
  if (fd && ::fstat(fd.get(), &policy.file) == 0) content = read_all(fd.get());
  if (!content) {
    policy.doc.reset(xmlReadFile(path.c_str(), "UTF-8", options));
    return;
  }
  XmlParser parser(xmlNewParserCtxt());
  if (!parser) return;
  policy.doc.reset(xmlCtxtReadMemory(parser.get(), content->data(),
                                     static_cast<int>(content->size()), path.c_str(), "UTF-8",
                                     options));
  if (policy.doc && !parser->wellFormed) policy.damaged = std::move(content);
}

std::optional<Policy> open_policy(const std::string& path, const char* op,
                                  IfUnreadable unreadable) {
  Policy policy(path);
  read_policy(policy, path);
  if (!policy.doc) {
    if (unreadable == IfUnreadable::create_default) devctl_xml_create_default(path);
    return std::nullopt;
  }
  policy.root = xmlDocGetRootElement(policy.doc.get());
  if (policy.root == nullptr) return std::nullopt;
  if (xmlStrcmp(policy.root->name, x("devctl_root")) != 0) {
    util::report(util::Kind::error, "%s: document of wrong type,root node != devctl_root\n", op);
    return std::nullopt;
  }
  return policy;
}

bool save_policy(xmlDoc* doc, const std::string& path, const char* op) {
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc, &mem, &size);
  if (mem == nullptr) {
    util::report(util::Kind::error, "%s: save %s failed: %s\n", op, path.c_str(),
                 std::strerror(ENOMEM));
    return false;
  }
  std::string content(c(mem), static_cast<size_t>(size));
  xmlFree(mem);
  util::AtomicFile file(path);
  if (file.ok()) file.write(content);
  if (!file.ok() || !file.commit()) {
    util::report(util::Kind::error, "%s: save %s failed: %s\n", op, path.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

int save_result(const Policy& policy, const std::string& path, const char* op) {
  if (policy.damaged && !keep_damaged(policy, path, op)) return -1;
  return save_policy(policy.doc.get(), path, op) ? 0 : -1;
}

void devctl_xml_create_default(const std::string& path) {
  const xmlError* err = xmlGetLastError();
  if (err == nullptr) return;
  if (err->code != XML_ERR_DOCUMENT_EMPTY && err->code != XML_IO_LOAD_ERROR) return;
  XmlDoc doc(xmlNewDoc(x("1.0")));
  xmlDocSetRootElement(doc.get(), xmlNewNode(nullptr, x("devctl_root")));
  save_policy(doc.get(), path, "devctl_xml_create_default");
}

void devctl_xml_ensure_policy_file(const std::string& path) {
  Policy policy(path);
  // Quiet: a missing file is expected here, and the operation that follows reports a bad one.
  read_policy(policy, path, XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  if (!policy.doc) devctl_xml_create_default(path);
}

std::optional<PolicySummary> summarize_policy(std::string_view content) {
  XmlParser parser(xmlNewParserCtxt());
  if (!parser || content.size() > INT_MAX) return std::nullopt;
  XmlDoc doc(xmlCtxtReadMemory(parser.get(), content.data(), static_cast<int>(content.size()),
                               nullptr, "UTF-8",
                               kReadOptions | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (root == nullptr || xmlStrcmp(root->name, x("devctl_root")) != 0) return std::nullopt;
  return PolicySummary{policy_nodes(root).size(), !parser->wellFormed};
}

std::vector<std::string> kept_damaged_originals(int dir, const std::string& base) {
  return kept_originals(dir, base);
}

}  // namespace devctl
