// Running shell commands and quoting text for them.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace util {

struct PipeCloser {
  void operator()(FILE* f) const { ::pclose(f); }
};
// A command started with popen(3); closing it waits for the command.
using Pipe = std::unique_ptr<FILE, PipeCloser>;

// Starts `command` through /bin/sh with `mode` "r" or "w"; null when it cannot be started.
inline Pipe open_pipe(const std::string& command, const char* mode) {
  return Pipe(::popen(command.c_str(), mode));
}

// `text` as one single-quoted shell word: whatever it holds (blanks, quotes, $, ;, newlines),
// the shell passes it on as one unchanged argument.
std::string shell_quote(std::string_view text);

}  // namespace util
