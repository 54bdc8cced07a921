// The one way the libraries report. A message says what kind it is; where it goes (standard
// error, standard error only with --debug, the module's log, the framework's message log) is
// each program's choice, made once in its main.
#pragma once

#include <string_view>

namespace util {

enum class Kind {
  // A failure of one operation. Always written.
  error,
  // What went wrong or was passed over on the way, in detail: written only when the program
  // turns diagnostics on.
  diagnostic,
  // Progress of device operations, which their callers have always read on standard output.
  progress,
  // A trace of the program's course, for whoever debugs it, which may be silenced as a whole
  // (the service's shutdown inhibitor). Written where diagnostics are, unless the program sends
  // it elsewhere.
  debug,
};

// The function and source line that a record of the module's log carries.
struct LogSite {
  const char* function;
  int line;
};

struct Reporting {
  // Whether diagnostics and debug traces are written.
  bool diagnostics = false;
  // Takes each message that is to be written; `site` is null for messages without one. Null:
  // standard output for progress, standard error for the rest.
  void (*write)(Kind kind, const LogSite* site, std::string_view text) = nullptr;
};

// Set by main before any thread starts.
void set_reporting(const Reporting& reporting);

void report(Kind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report(Kind kind, const LogSite& site, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace util
