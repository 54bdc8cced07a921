/*
 * Formats printf-style messages and passes each to the program's own writer, or to a standard
 * stream when none is set. Both report() overloads go through deliver(), which drops silenced
 * kinds before formatting.
 */
#include "util/report.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace util {
namespace {

Reporting current;

void write_standard(Kind kind, const LogSite* site, std::string_view text) {
  std::FILE* stream = kind == Kind::progress ? stdout : stderr;
  // A message with a site gets its newline here; one without must bring its own.
  if (site != nullptr) {
    std::fprintf(stream, "[%s] %.*s\n", site->function, static_cast<int>(text.size()), text.data());
    return;
  }
  // One call a message, so that the lines of concurrent threads do not interleave.
  std::fwrite(text.data(), 1, text.size(), stream);
}

void deliver(Kind kind, const LogSite* site, const char* format, va_list args) {
  if ((kind == Kind::diagnostic || kind == Kind::debug) && !current.diagnostics) return;
  char small[512];
  va_list copy;
  // The first pass uses up the list it is given, so `args` is kept for a second.
  va_copy(copy, args);
  int len = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (len < 0) return;
  std::string large;
  std::string_view text(small, static_cast<size_t>(len));
  // `len` leaves out the NUL: 511 characters fit, 512 need the second pass, whose NUL lands on the
  // string's own terminator.
  if (static_cast<size_t>(len) >= sizeof small) {
    large.resize(static_cast<size_t>(len));
    std::vsnprintf(large.data(), large.size() + 1, format, args);
    text = large;
  }
  (current.write ? current.write : write_standard)(kind, site, text);
}

}  // namespace

void set_reporting(const Reporting& reporting) { current = reporting; }

void report(Kind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(kind, nullptr, format, args);
  va_end(args);
}

void report(Kind kind, const LogSite& site, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(kind, &site, format, args);
  va_end(args);
}

}  // namespace util
