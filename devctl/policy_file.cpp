#include "devctl/policy_file.hpp"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "devctl/bounded_string.hpp"
#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/fd.hpp"

namespace devctl {
namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, DocFree>;

struct ParserFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using XmlParser = std::unique_ptr<xmlParserCtxt, ParserFree>;

// Recovery mode keeps a slightly damaged policy file usable. Entities are never substituted
// (no XML_PARSE_NOENT), and no DTD or entity is fetched over the network.
constexpr int kReadOptions = XML_PARSE_RECOVER | XML_PARSE_NONET;

constexpr int kClassSpecial = 0;
constexpr int kClassUsb = 1;

// Field widths of the stored numbers and texts, in characters.
constexpr size_t kIdWidth = 9, kSmallWidth = 2, kPermWidth = 1, kSerialWidth = 127,
                 kDisplayWidth = 255, kSsidWidth = 127;

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* c(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

std::optional<std::string> take(xmlChar* s) {
  if (s == nullptr) return std::nullopt;
  std::string out(c(s));
  xmlFree(s);
  return out;
}

bool named(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, x(name)) == 0;
}

std::string text_of(xmlNode* node) { return take(xmlNodeGetContent(node)).value_or(""); }

// Replaces a node's content with `text` as a plain text node, so that '&' or '<' in a name
// stay characters and never become markup.
void set_text(xmlNode* node, const std::string& text) {
  xmlNodeSetContent(node, nullptr);
  xmlNodeAddContent(node, x(text.c_str()));
}

xmlNode* add_text_child(xmlNode* parent, const char* name, const std::string& text) {
  return xmlNewTextChild(parent, nullptr, x(name), x(text.c_str()));
}

// Positional access counts every child node, text nodes included.
xmlNode* nth_child(xmlNode* node, size_t n) {
  xmlNode* child = node->children;
  for (; child != nullptr && n > 0; --n) child = child->next;
  return child;
}

size_t child_count(xmlNode* node) {
  size_t count = 0;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) ++count;
  return count;
}

xmlNode* first_child_named(xmlNode* node, const char* name) {
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (named(child, name)) return child;
  }
  return nullptr;
}

bool is_xml_char(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Walks `raw`, handing each valid UTF-8 sequence of an XML character to `text` and every other
// byte to `bad`. Device serials and names come from the devices themselves; stored as they are,
// such bytes make the policy file malformed, and the device never matches its own node.
template <typename Text, typename Bad>
void split_xml_text(std::string_view raw, Text text, Bad bad) {
  static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < raw.size()) {
    auto lead = static_cast<unsigned char>(raw[i]);
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= raw.size();
    uint32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
    for (size_t k = 1; ok && k < len; ++k) {
      auto next = static_cast<unsigned char>(raw[i + k]);
      ok = (next & 0xC0) == 0x80;
      cp = cp << 6 | (next & 0x3F);
    }
    if (ok && cp >= kMinForLength[len] && is_xml_char(cp)) {
      text(raw.substr(i, len));
      i += len;
    } else {
      bad(lead);
      ++i;
    }
  }
}

// `raw` with every byte that is no XML text replaced by '?'.
std::string xml_safe(std::string_view raw) {
  std::string out;
  split_xml_text(
      raw, [&](std::string_view t) { out.append(t); }, [&](unsigned char) { out += '?'; });
  return out;
}

// A text of a request as it is stored: cut to `width` bytes, then made safe for XML.
std::string request_text(std::string_view raw, size_t width) {
  return xml_safe(raw.substr(0, std::min(raw.size(), width)));
}

// A serial identifies its device, so unlike names it must not lose bytes: one that is not XML
// text is stored escaped (such bytes as \xHH, a backslash as \\) in a `dev_serial` marked
// escaped="1", and a serial that is XML text as it is, unmarked, so the two never meet.
struct StoredSerial {
  std::string text;
  bool escaped = false;
};

constexpr const char kEscapedAttr[] = "escaped";

StoredSerial stored_serial(const devctl_perm_request& req) {
  std::string_view raw = field_text(req.serial, sizeof req.serial);
  raw = raw.substr(0, std::min(raw.size(), kSerialWidth));
  bool is_text = true;
  StoredSerial escaped{{}, true};
  split_xml_text(
      raw,
      [&](std::string_view t) {
        for (char ch : t) {
          if (ch == '\\') escaped.text += '\\';
          escaped.text += ch;
        }
      },
      [&](unsigned char byte) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", byte);
        escaped.text += hex;
        is_text = false;
      });
  return is_text ? StoredSerial{std::string(raw)} : escaped;
}

StoredSerial serial_of(xmlNode* node) {
  bool escaped = node != nullptr && node->type == XML_ELEMENT_NODE &&
                 take(xmlGetProp(node, x(kEscapedAttr))) == "1";
  return {text_of(node), escaped};
}

void add_serial_child(xmlNode* parent, const StoredSerial& serial) {
  xmlNode* node = add_text_child(parent, "dev_serial", serial.text);
  if (serial.escaped) xmlNewProp(node, x(kEscapedAttr), x("1"));
}

std::string render_u(uint32_t value, size_t width) { return cut(std::to_string(value), width); }
std::string render_d(int32_t value, size_t width) { return cut(std::to_string(value), width); }

bool iequal(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A `devctl_node` that takes part in the policy: `dev_class` is its first attribute and can be
// read.
struct PolicyNode {
  xmlNode* node;
  std::string dev_class;
};

std::vector<PolicyNode> policy_nodes(xmlNode* root) {
  std::vector<PolicyNode> nodes;
  for (xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (!named(child, "devctl_node")) continue;
    const xmlAttr* first = child->properties;
    if (first == nullptr || xmlStrcmp(first->name, x("dev_class")) != 0) continue;
    std::optional<std::string> value = take(xmlNodeListGetString(child->doc, first->children, 1));
    if (!value) continue;
    nodes.push_back({child, std::move(*value)});
  }
  return nodes;
}

// The `usb_class` attribute of a node's first child; nullopt when there is none.
std::optional<std::string> usb_class_of(xmlNode* node) {
  xmlNode* first = node->children;
  if (first == nullptr || first->type != XML_ELEMENT_NODE) return std::nullopt;
  return take(xmlGetProp(first, x("usb_class")));
}

// A device node of the first layout holds pid, vid and serial as its first three children.
bool device_matches(const PolicyNode& n, const devctl_perm_request& req) {
  if (n.dev_class != device_class_names[kClassSpecial] || child_count(n.node) < 3) return false;
  StoredSerial serial = stored_serial(req);
  StoredSerial stored = serial_of(nth_child(n.node, 2));
  return iequal(text_of(nth_child(n.node, 0)), render_u(req.pid, kIdWidth)) &&
         iequal(text_of(nth_child(n.node, 1)), render_u(req.vid, kIdWidth)) &&
         stored.escaped == serial.escaped && iequal(stored.text, serial.text);
}

// A device node of the second layout holds the special number, pid and vid first.
bool sm_device_matches(const PolicyNode& n, const devctl_sm_request& req) {
  if (n.dev_class != device_class_names[kClassSpecial] || child_count(n.node) < 3) return false;
  return iequal(text_of(nth_child(n.node, 1)), render_u(req.pid, kIdWidth)) &&
         iequal(text_of(nth_child(n.node, 2)), render_u(req.vid, kIdWidth)) &&
         iequal(text_of(nth_child(n.node, 0)), render_d(req.dev_special, kSmallWidth));
}

// A "usb" node fits a USB class request when its USB class is the requested one, or when it
// is a plain class node and no USB class was requested.
bool usb_class_fits(xmlNode* node, int32_t usb_class) {
  std::optional<std::string> node_class = usb_class_of(node);
  if (!node_class) return usb_class == 0;
  return *node_class == usb_class_names[usb_class];
}

bool class_in_range(int32_t dev_class) {
  return dev_class >= 0 && dev_class < static_cast<int32_t>(device_class_names.size());
}
bool usb_class_in_range(int32_t usb_class) {
  return usb_class >= 0 && usb_class < static_cast<int32_t>(usb_class_names.size());
}

enum class IfUnreadable { fail, create_default };

// Operations on a policy file take turns, each from its read to its save: two that both read
// the old file would each save their own change, and the first would be lost. The file is
// replaced on every save, so the lock is held on its directory. Without the directory there is
// no file to change, and the operation fails on its own.
class PolicyLock {
 public:
  explicit PolicyLock(const std::string& path) {
    fd_.reset(::open(util::dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) return;
    while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  util::Fd fd_;  // closing it lets the next operation in
};

// The parsed policy file and its root, checked against the shared rules, held for one
// operation.
struct Policy {
  explicit Policy(const std::string& path) : lock(path) {}

  PolicyLock lock;
  XmlDoc doc;
  xmlNode* root = nullptr;
  // The file as it was read, when it was damaged: recovery stops at the damage, so a save
  // would drop everything after it.
  std::optional<std::string> damaged;
  struct stat file {};
};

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

// Parses the policy file from the bytes of one open file, so that the bytes kept of a damaged
// file are those that were parsed. When it cannot be opened or read, libxml2 tries by name
// and reports why, as the operations that create a missing file expect.
void read_policy(Policy& policy, const std::string& path, int extra_options = 0) {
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
    std::fprintf(stderr, "%s: document of wrong type,root node != devctl_root\n", op);
    return std::nullopt;
  }
  return policy;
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
  std::string base = path.substr(path.find_last_of('/') + 1);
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
      std::fprintf(stderr, "%s: %s is damaged and its original cannot be kept: %s\n", op,
                   path.c_str(), std::strerror(errno));
      return false;
    }
    for (size_t i = 0; i + kKeptDamaged < kept.size(); ++i) {
      std::ignore = ::unlinkat(dir.get(), kept[i].c_str(), 0);
    }
  }
  std::fprintf(stderr,
               "%s: %s was damaged; what could be read is saved, the original is kept as %s/%s\n",
               op, path.c_str(), dir_path.c_str(), kept.back().c_str());
  return true;
}

// Writes the whole document over `path` through a temporary file in the same directory, so
// that a crash or a full disk leaves the old policy file rather than a cut one.
bool save_policy(xmlDoc* doc, const std::string& path, const char* op) {
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpMemory(doc, &mem, &size);
  if (mem == nullptr) {
    std::fprintf(stderr, "%s: save %s failed: %s\n", op, path.c_str(), std::strerror(ENOMEM));
    return false;
  }
  std::string content(c(mem), static_cast<size_t>(size));
  xmlFree(mem);
  util::AtomicFile file(path);
  if (file.ok()) file.write(content);
  if (!file.ok() || !file.commit()) {
    std::fprintf(stderr, "%s: save %s failed: %s\n", op, path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

int save_result(const Policy& policy, const std::string& path, const char* op) {
  if (policy.damaged && !keep_damaged(policy, path, op)) return -1;
  return save_policy(policy.doc.get(), path, op) ? 0 : -1;
}

void remove_node(xmlNode* node) {
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

xmlNode* append_node(xmlNode* root, int32_t dev_class) {
  xmlNode* node = xmlNewChild(root, nullptr, x("devctl_node"), nullptr);
  xmlNewProp(node, x("dev_class"), x(std::string(device_class_names[dev_class]).c_str()));
  return node;
}

xmlNode* append_usb_node(xmlNode* node, int32_t usb_class, int32_t perm) {
  xmlNode* usb = xmlNewChild(node, nullptr, x("usb_node"), nullptr);
  xmlNewProp(usb, x("usb_class"), x(std::string(usb_class_names[usb_class]).c_str()));
  add_text_child(usb, "subtype", render_d(usb_class, kSmallWidth));
  add_text_child(usb, "perm", render_d(perm, kPermWidth));
  return usb;
}

// The `perm` element below a node's first child when that child is the `usb_node` of
// `usb_class`. Null (with `result` 0, to save unchanged) when the node is not of that class or
// has no perm; null with `result` -1 when `usb_class` is not the first child's first attribute.
xmlNode* usb_perm_of(xmlNode* node, int32_t usb_class, int& result) {
  result = 0;
  xmlNode* first = node->children;
  if (first == nullptr || first->type != XML_ELEMENT_NODE) return nullptr;
  xmlAttr* attr = xmlHasProp(first, x("usb_class"));
  if (attr == nullptr) return nullptr;
  std::optional<std::string> value;
  if (first->properties == attr) value = take(xmlNodeListGetString(first->doc, attr->children, 1));
  if (!value) {
    result = -1;
    return nullptr;
  }
  if (*value != usb_class_names[usb_class]) return nullptr;
  return first_child_named(first, "perm");
}

// Checks the indexes of a request; the class message differs between operations.
bool request_in_range(int32_t dev_class, int32_t usb_class, const char* op,
                      const char* usb_message) {
  if (!class_in_range(dev_class)) {
    std::fprintf(stderr, "%s: device type is not exist\n", op);
    return false;
  }
  if (!usb_class_in_range(usb_class)) {
    std::fprintf(stderr, usb_message, op);
    return false;
  }
  return true;
}

constexpr const char kUsbTypeMessage[] = "%s: usb device type is not exist\n";
constexpr const char kTypeMessage[] = "%s: device type is not exist\n";

// Removes the first node of the request's class that fits it: a USB node by its USB class, a
// special node by `device_fits` (each layout matches devices its own way), any other at once.
template <typename Request, typename DeviceFits>
int remove_first_fitting(const Request* req, const std::string& path, const char* op,
                         DeviceFits device_fits) {
  if (req == nullptr) return -1;
  if (!request_in_range(req->dev_class, req->usb_class, op, kUsbTypeMessage)) return -1;
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::fail);
  if (!policy || policy->root->children == nullptr) return -1;
  std::string_view class_name = device_class_names[req->dev_class];

  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class != class_name) continue;
    bool fits = req->dev_class == kClassUsb       ? usb_class_fits(n.node, req->usb_class)
                : req->dev_class == kClassSpecial ? device_fits(n, *req)
                                                  : true;
    if (fits) {
      remove_node(n.node);
      return save_result(*policy, path, op);
    }
  }
  return -1;
}

}  // namespace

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

int devctl_xml_add_perm(const devctl_perm_request* req, const std::string& path) {
  constexpr const char* op = "devctl_xml_add_perm";
  if (req == nullptr) return -1;
  if (!request_in_range(req->dev_class, req->usb_class, op, kUsbTypeMessage)) return -1;
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::create_default);
  if (!policy) return -1;
  std::string_view class_name = device_class_names[req->dev_class];

  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class == class_name && req->dev_class >= kClassUsb) {
      // Only "usb" may hold several nodes, one per USB class.
      if (req->dev_class != kClassUsb) return -1;
      std::optional<std::string> node_class = usb_class_of(n.node);
      if (!node_class) {
        if (req->usb_class == 0) return -1;
        continue;
      }
      if (*node_class == usb_class_names[req->usb_class]) return kPolicyPresent;
      continue;
    }
    if (device_matches(n, *req)) return kPolicyPresent;
  }

  if (req->usb_class >= 1 && req->dev_class != kClassUsb) return -1;
  xmlNode* node = append_node(policy->root, req->dev_class);
  if (req->usb_class >= 1) {
    xmlNode* usb = append_usb_node(node, req->usb_class, req->perm);
    // Storage and optical drives remember the perm they had before a temporary change.
    if (req->usb_class == 1 || req->usb_class == 2) add_text_child(usb, "oldperm", "1");
  } else if (req->dev_class >= kClassUsb) {
    add_text_child(node, "type", render_d(req->dev_class, kSmallWidth));
    add_text_child(node, "perm", render_d(req->perm, kPermWidth));
  } else {
    add_text_child(node, "dev_pid", render_u(req->pid, kIdWidth));
    add_text_child(node, "dev_vid", render_u(req->vid, kIdWidth));
    add_serial_child(node, stored_serial(*req));
    add_text_child(node, "dev_display",
                   request_text(field_text(req->display, sizeof req->display), kDisplayWidth));
    add_text_child(node, "special_type", render_d(req->special_type, kSmallWidth));
    add_text_child(node, "perm", render_d(req->perm, kPermWidth));
  }
  return save_result(*policy, path, op);
}

int devctl_xml_remove_perm(const devctl_perm_request* req, const std::string& path) {
  return remove_first_fitting(req, path, "devctl_xml_remove_perm", device_matches);
}

int devctl_xml_update_perm(const devctl_perm_request* req, const std::string& path) {
  constexpr const char* op = "devctl_xml_update_perm";
  if (req == nullptr) return -1;
  if (!request_in_range(req->dev_class, req->usb_class, op, kTypeMessage)) return -1;
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::fail);
  if (!policy) return -1;
  std::string_view class_name = device_class_names[req->dev_class];

  xmlNode* target = nullptr;
  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class == device_class_names[kClassSpecial]) {
      if (device_matches(n, *req)) {
        target = n.node;
        break;
      }
      continue;
    }
    if (n.dev_class == class_name &&
        (req->dev_class != kClassUsb || usb_class_fits(n.node, req->usb_class))) {
      target = n.node;
      break;
    }
  }
  if (target == nullptr) return -1;
  std::string perm = render_d(req->perm, kPermWidth);

  if (req->usb_class >= 1) {
    if (req->dev_class != kClassUsb) return -1;
    int result = 0;
    xmlNode* perm_node = usb_perm_of(target, req->usb_class, result);
    if (result != 0) return result;
    if (perm_node != nullptr) {
      xmlNode* next = perm_node->next;
      if ((req->usb_class == 1 || req->usb_class == 2) && named(next, "oldperm")) {
        set_text(next, text_of(perm_node));
      }
      set_text(perm_node, perm);
    }
    return save_result(*policy, path, op);
  }
  if (req->dev_class >= kClassUsb) {
    if (xmlNode* perm_node = first_child_named(target, "perm")) set_text(perm_node, perm);
    return save_result(*policy, path, op);
  }
  if (child_count(target) < 6) return -1;
  xmlNode* display_node = nth_child(target, 3);
  xmlNode* perm_node = nth_child(target, 5);
  std::string display = request_text(field_text(req->display, sizeof req->display), kDisplayWidth);
  if (text_of(display_node) == display && text_of(perm_node) == perm) return kPolicyUnchanged;
  if (!display.empty()) set_text(display_node, display);
  set_text(perm_node, perm);
  return save_result(*policy, path, op);
}

int devctl_xml_clear_sm(const std::string& path) {
  constexpr const char* op = "devctl_xml_clear_sm";
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::fail);
  if (!policy) return -1;
  for (const PolicyNode& n : policy_nodes(policy->root)) remove_node(n.node);
  return save_result(*policy, path, op);
}

int devctl_xml_wireless_ctl_add(const char* ssid, const std::string& path) {
  constexpr const char* op = "devctl_xml_wireless_ctl_add";
  if (ssid == nullptr) return -1;
  std::string name = request_text(ssid, kSsidWidth);
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::create_default);
  if (!policy) return -1;

  xmlNode* wireless = first_child_named(policy->root, "wireless");
  if (wireless == nullptr) {
    wireless = xmlNewChild(policy->root, nullptr, x("wireless"), nullptr);
    xmlNode* list = xmlNewChild(wireless, nullptr, x("blacklist"), nullptr);
    add_text_child(list, "ssid", name);
    return save_result(*policy, path, op);
  }
  xmlNode* list = wireless->children;
  if (!named(list, "blacklist")) {
    list = xmlNewChild(wireless, nullptr, x("blacklist"), nullptr);
    add_text_child(list, "ssid", name);
    return save_result(*policy, path, op);
  }
  for (xmlNode* entry = list->children; entry != nullptr; entry = entry->next) {
    if (text_of(entry) == name) {
      std::fprintf(stderr, "%s: this ssid has existed\n", op);
      return -1;
    }
  }
  add_text_child(list, "ssid", name);
  return save_result(*policy, path, op);
}

int devctl_xml_wireless_ctl_del(const char* ssid, const std::string& path) {
  constexpr const char* op = "devctl_xml_wireless_ctl_del";
  if (ssid == nullptr) return -1;
  std::string name = request_text(ssid, kSsidWidth);
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::fail);
  if (!policy) return -1;

  xmlNode* list = nullptr;
  for (xmlNode* child = policy->root->children; child != nullptr && list == nullptr;
       child = child->next) {
    if (named(child, "wireless") && named(child->children, "blacklist")) list = child->children;
  }
  if (list == nullptr) return save_result(*policy, path, op);
  for (xmlNode* entry = list->children; entry != nullptr; entry = entry->next) {
    if (named(entry, "ssid") && text_of(entry) == name) {
      remove_node(entry);
      return save_result(*policy, path, op);
    }
  }
  return -1;
}

int devctl_sm_xml_add_perm(const devctl_sm_request* req, const std::string& path) {
  constexpr const char* op = "devctl_sm_xml_add_perm";
  if (req == nullptr) return -1;
  if (!request_in_range(req->dev_class, req->usb_class, op, kUsbTypeMessage)) return -1;
  std::optional<Policy> policy = open_policy(path, op, IfUnreadable::create_default);
  if (!policy) return -1;
  std::string_view class_name = device_class_names[req->dev_class];

  xmlNode* target = nullptr;
  for (const PolicyNode& n : policy_nodes(policy->root)) {
    if (n.dev_class == class_name && req->dev_class >= kClassUsb) {
      bool fits = true;
      if (req->dev_class == kClassUsb) {
        std::optional<std::string> node_class = usb_class_of(n.node);
        fits = node_class
                   ? *node_class == usb_class_names[req->usb_class]
                   : req->usb_class == 0 && req->port_num >= 0 &&
                         text_of(nth_child(n.node, 1)) == render_d(req->port_num, kSmallWidth);
      }
      if (fits) {
        target = n.node;
        break;
      }
      continue;
    }
    if (sm_device_matches(n, *req)) {
      target = n.node;
      break;
    }
  }
  std::string perm = render_d(req->perm, kPermWidth);

  if (target == nullptr) {
    if (req->usb_class >= 1 && req->dev_class != kClassUsb) return -1;
    xmlNode* node = append_node(policy->root, req->dev_class);
    if (req->usb_class >= 1) {
      append_usb_node(node, req->usb_class, req->perm);
    } else if (req->dev_class >= kClassUsb) {
      add_text_child(node, "type", render_d(req->dev_class, kSmallWidth));
      if (req->dev_class == kClassUsb && req->port_num >= 0) {
        add_text_child(node, "port_num", render_d(req->port_num, kSmallWidth));
      }
      add_text_child(node, "perm", perm);
    } else {
      add_text_child(node, "dev_special", render_d(req->dev_special, kSmallWidth));
      add_text_child(node, "dev_pid", render_u(req->pid, kIdWidth));
      add_text_child(node, "dev_vid", render_u(req->vid, kIdWidth));
      add_text_child(node, "perm", perm);
    }
    return save_result(*policy, path, op);
  }

  xmlNode* perm_node = nullptr;
  if (req->usb_class >= 1) {
    if (req->dev_class != kClassUsb) return -1;
    int result = 0;
    perm_node = usb_perm_of(target, req->usb_class, result);
    if (result != 0) return result;
  } else if (req->dev_class >= kClassUsb) {
    perm_node = first_child_named(target, "perm");
  } else {
    if (child_count(target) < 4) return -1;
    perm_node = nth_child(target, 3);
  }
  if (perm_node == nullptr) return save_result(*policy, path, op);
  if (text_of(perm_node) == perm) return kPolicyUnchanged;
  set_text(perm_node, perm);
  return save_result(*policy, path, op);
}

int devctl_sm_xml_remove_perm(const devctl_sm_request* req, const std::string& path) {
  return remove_first_fitting(req, path, "devctl_sm_xml_remove_perm", sm_device_matches);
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
