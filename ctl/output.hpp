// What every subcommand of halvoctl shares: its options, its exit statuses, and the two ways it
// prints (aligned text for people, one JSON document for programs).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file_at.hpp"

namespace ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;       // everything checked matches
inline constexpr int kExitDiffers = 1;  // something differs, or the file is not whitelisted
inline constexpr int kExitCannot = 2;   // bad usage, or the check could not be made
// A device command that did not do what was asked: nothing or several things match, or the
// operation refused or failed.
inline constexpr int kExitFailed = 1;
// trust: some file or path was refused (the others were done).
inline constexpr int kExitRefused = 1;
// image: the root was prepared in part; a step could not be completed (the next run completes
// it).
inline constexpr int kExitIncomplete = 1;

struct Options {
  std::string root;  // --root: the prefix of the system looked at; empty for the running one
  bool json = false;
  unsigned jobs = 0;       // --jobs; 0 for one thread per online processor
  bool dry_run = false;    // --dry-run: print what would be written or run, change nothing
  bool recursive = false;  // -r, --recursive: a directory stands for the files below it
  // --prometheus: where verify writes its metrics in the text exposition format; empty for none
  std::string prometheus;
  // The operands: paths, or a device command's words (a device, an SSID, on or off, ...).
  std::vector<std::string> paths;
};

// What a dry run prints for each change it leaves out: "would " and `what`, on standard output.
void would(const std::string& what);

// The usage text of every subcommand.
extern const char* const kUsage;

// Prints the usage on standard error and gives kExitCannot.
int usage_error();

// The system under `opts.root`, or nullopt after a message on standard error when the root
// cannot be opened.
std::optional<util::Root> open_root(const Options& opts);

// `text` for a terminal: bytes that are not printable UTF-8 (C0 and C1 control characters, DEL,
// invalid sequences) and the backslash written as \xNN and \\, so that a file name cannot forge
// lines or move the cursor.
std::string printable(std::string_view text);

// True when `text` is valid UTF-8.
bool is_utf8(std::string_view text);

// A JSON document written as it is built, so that a long list never has to be held. Names and
// values are escaped; a byte that is not part of valid UTF-8 is written as \u00XX with the
// byte's value (see path() for the exact bytes).
class Json {
 public:
  explicit Json(std::FILE* out) : out_(out) {}

  Json& begin_object();
  Json& end_object();
  Json& begin_array();
  Json& end_array();
  Json& key(std::string_view name);
  Json& string(std::string_view text);
  Json& number(int64_t value);
  Json& boolean(bool value);
  Json& null();
  // `number(*value)`, or null.
  Json& number(const std::optional<int64_t>& value);
  // The member `name` with `path` as its value and, when the path is not valid UTF-8, the member
  // `name`_hex with its bytes in hex, which gives them back exactly.
  Json& path(std::string_view name, std::string_view path);
  // Ends the document with a newline.
  void finish();

 private:
  void before_value();
  void quoted(std::string_view text);

  std::FILE* out_;
  // Per open container: whether it holds a member yet.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
};

}  // namespace ctl
