/*
 * Formats a printf-style message into a string of measured size and writes it to stderr as one
 * line.
 */
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

extern "C" void halvo_log_v2(int, int, int, const char* function, const char* file, int line,
                             const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // Measuring uses up its va_list, so it takes a copy; args is left for the real formatting.
  va_copy(copy, args);
  int len = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  // One fprintf so that lines of concurrent threads do not interleave.
  std::fprintf(stderr, "[%s] %s:%d: %s\n", function, file, line, text.c_str());
}
