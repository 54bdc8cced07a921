/*
 * Gives the subcommands their common output: the usage text, the message for a root that cannot be
 * opened, escaped text for terminals and a streaming JSON writer. One UTF-8 decoder decides for
 * both text forms which bytes pass through unchanged. The JSON writer builds no tree: each call
 * writes to out_ at once, and a stack with one flag per open container places the commas. Callers
 * must therefore pair every begin with its end and follow each key with one value.
 */
#include "ctl/output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ctl {
namespace {

// The length of the valid UTF-8 sequence at the start of `text` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(std::string_view text) {
  // Reads unchecked, so the caller passes non-empty text and later bytes are read once len is
  // known to fit.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t len = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  if (len == 0 || len > text.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For C3 A9, 0xC3 & 0x1F is 3, and the loop makes 3 << 6 | 0x29 = 0xE9.
  uint32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (byte(k) & 0x3F);
  }
  // Indexed by length, the smallest code point that needs that many bytes. C0 80 decodes to 0,
  // below 0x80, and is refused as overlong.
  static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

const char* const kUsage =
    "Usage: halvoctl status [--root DIR] [--json]\n"
    "       halvoctl verify [--root DIR] [--json] [--jobs N] [--prometheus FILE] [PATH...]\n"
    "       halvoctl why PATH [--root DIR] [--json]\n"
    "       halvoctl trust add [-r] [--root DIR] [--dry-run] [--json] PATH...\n"
    "       halvoctl trust remove [-r] [--root DIR] [--dry-run] [--json] PATH...\n"
    "       halvoctl image [--dry-run] [--json] [--jobs N] ROOT\n"
    "       halvoctl devices [--json]\n"
    "       halvoctl allow|block|forget DEVICE [--dry-run]\n"
    "       halvoctl wireless list [--json] | block SSID | unblock SSID [--dry-run]\n"
    "       halvoctl service printer|bluetooth on|off [--dry-run]\n"
    "       halvoctl rfkill reset [--dry-run]\n"
    "       halvoctl netif NAME up|down [--dry-run]\n"
    "       halvoctl storage reattach [--dry-run]\n"
    "       halvoctl pci remove ADDRESS | rescan [--dry-run]\n"
    "       halvoctl --help\n"
    "DEVICE is pid:vid[:serial] (hexadecimal ids) or a USB port such as 1-2.\n";

int usage_error() {
  std::fputs(kUsage, stderr);
  return kExitCannot;
}

std::optional<util::Root> open_root(const Options& opts) {
  util::Root root(opts.root);
  if (!root.ok()) {
    std::fprintf(stderr, "halvoctl: cannot open the root directory %s: %s\n",
                 printable(opts.root).c_str(), std::strerror(errno));
    return std::nullopt;
  }
  return root;
}

void would(const std::string& what) { std::printf("would %s\n", what.c_str()); }

// Empty text counts as valid.
bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    size_t len = utf8_sequence(text);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

std::string printable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t len = utf8_sequence(text);
    auto lead = static_cast<unsigned char>(text[0]);
    // C1 controls, U+0080..U+009F, are C2 80..C2 9F: a terminal acts on them as on ESC
    // sequences (U+009B is CSI).
    bool c1 = len == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    // Doubled so that an escape written below cannot be confused with the same characters in the
    // text: a literal \x41 comes out as \\x41.
    if (lead == '\\') {
      out += "\\\\";
    } else if (len == 0 || lead < 0x20 || lead == 0x7F || c1) {
      // Each byte of the character (of an invalid sequence, the first alone).
      len = std::max<size_t>(len, 1);
      for (size_t i = 0; i < len; ++i) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(text[i]));
        out += hex;
      }
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

// Run before each key and value. A value right after its key takes no comma; otherwise the
// innermost container's flag tells whether something precedes it, and is then set. At the top
// level the stack is empty and nothing is written.
void Json::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!nonempty_.empty()) {
    if (nonempty_.back()) std::fputc(',', out_);
    nonempty_.back() = true;
  }
}

void Json::quoted(std::string_view text) {
  std::fputc('"', out_);
  while (!text.empty()) {
    size_t len = utf8_sequence(text);
    auto lead = static_cast<unsigned char>(text[0]);
    if (lead == '"' || lead == '\\') {
      std::fputc('\\', out_);
      std::fputc(lead, out_);
    } else if (len == 0 || lead < 0x20) {
      // An invalid byte is written as the code point of the same number, so byte FF reads back
      // like a real U+00FF. The text alone cannot tell them apart, which is why path() adds the
      // hex form.
      std::fprintf(out_, "\\u%04x", lead);
    } else {
      std::fwrite(text.data(), 1, len, out_);
    }
    text.remove_prefix(len == 0 ? 1 : len);
  }
  std::fputc('"', out_);
}

Json& Json::begin_object() {
  before_value();
  std::fputc('{', out_);
  nonempty_.push_back(false);
  return *this;
}

// The parent's flag needs no change here: begin_object() set it through before_value().
Json& Json::end_object() {
  nonempty_.pop_back();
  std::fputc('}', out_);
  return *this;
}

Json& Json::begin_array() {
  before_value();
  std::fputc('[', out_);
  nonempty_.push_back(false);
  return *this;
}

Json& Json::end_array() {
  nonempty_.pop_back();
  std::fputc(']', out_);
  return *this;
}

// The comma between members is written here, and after_key_ then keeps the value from writing
// another.
Json& Json::key(std::string_view name) {
  before_value();
  quoted(name);
  std::fputc(':', out_);
  after_key_ = true;
  return *this;
}

Json& Json::string(std::string_view text) {
  before_value();
  quoted(text);
  return *this;
}

Json& Json::number(int64_t value) {
  before_value();
  std::fprintf(out_, "%lld", static_cast<long long>(value));
  return *this;
}

Json& Json::number(const std::optional<int64_t>& value) { return value ? number(*value) : null(); }

Json& Json::boolean(bool value) {
  before_value();
  std::fputs(value ? "true" : "false", out_);
  return *this;
}

Json& Json::null() {
  before_value();
  std::fputs("null", out_);
  return *this;
}

// Writes a second member, name with "_hex" added, when the path is not valid UTF-8, so its exact
// bytes can be recovered: the bytes 61 FF give "61ff".
Json& Json::path(std::string_view name, std::string_view path) {
  key(name).string(path);
  if (is_utf8(path)) return *this;
  std::string hex;
  for (char c : path) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    hex += two;
  }
  return key(std::string(name) + "_hex").string(hex);
}

void Json::finish() {
  std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace ctl
