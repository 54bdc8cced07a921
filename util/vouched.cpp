/*
 * Turns a file's stat data into a small record, writes it after a path in a list line, and reads
 * it back to compare with a later stat. Writer and parser share one format, so a change to the
 * fields or their order must be made in both.
 */
#include "util/vouched.hpp"

#include <charconv>

#include "util/root_only.hpp"

namespace util {
namespace {

// The decimal number at the start of `text`, followed by `end` (or the end of the text when
// `end` is 0); `text` moves past both.
template <typename T>
bool take_number(std::string_view& text, T& out, char end) {
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars accepts no leading blank, so "1  2" with two blanks fails at the second number; one
  // too large for T fails too.
  if (ec != std::errc() || at == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(at - text.data()));
  if (end == 0) return text.empty();
  if (!text.starts_with(end)) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

Vouched vouched_of(const struct stat& st) {
  // 5 s and 7 ns become 5000000007.
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

std::string vouched_text(const Vouched& v) {
  return std::to_string(v.dev) + " " + std::to_string(v.ino) + " " + std::to_string(v.size) + " " +
         std::to_string(v.mtime_ns);
}

std::optional<Vouched> parse_vouched(std::string_view text) {
  Vouched v;
  if (take_number(text, v.dev, ' ') && take_number(text, v.ino, ' ') &&
      take_number(text, v.size, ' ') && take_number(text, v.mtime_ns, 0)) {
    return v;
  }
  return std::nullopt;
}

std::string vouched_line(std::string_view path, const std::optional<Vouched>& v) {
  std::string line(path);
  // The count form is needed: appending "\0" as a C string would add nothing.
  if (v) line.append(1, '\0').append(vouched_text(*v));
  return line;
}

std::optional<Vouched> line_record(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  return parse_vouched(rest);
}

bool still_vouched(const Vouched& v, const struct stat& st) {
  // The record holds neither mode nor owner, so both are tested on `st` itself.
  return S_ISREG(st.st_mode) && only_root(st) && vouched_of(st) == v;
}

}  // namespace util
