// Texts as the system's fixed buffers hold them, and the parts of a path.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace util {

// `text` up to its first NUL and at most `limit` characters: what a buffer of `limit` + 1 bytes
// holds of it.
inline std::string_view bounded(std::string_view text, size_t limit) {
  return text.substr(0, ::strnlen(text.data(), std::min(text.size(), limit)));
}

// `prefix` followed directly by `path` as a buffer of `limit` + 1 bytes holds the two joined
// ("%s%s"): each up to its first NUL, together at most `limit` characters.
inline std::string bounded_join(std::string_view prefix, std::string_view path, size_t limit) {
  std::string text(bounded(prefix, limit));
  text.append(bounded(path, limit - text.size()));
  return text;
}

// The text after the last '/' of `path`; all of it when there is none.
inline std::string_view base_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory part of `path`: "." when it has no '/', "/" for a name in the root.
inline std::string dir_of(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The path of the entry `name` of the directory `dir` ("/" joined with "x" is "/x").
inline std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out != "/") out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace util
