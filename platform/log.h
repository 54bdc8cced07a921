// Log function of the module's support libraries (libhalvo_log). log.cpp is our stand-in: it
// writes one line to standard error, "[function] file:line: text".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void halvo_log_v2(int level, int facility, int flags, const char* function, const char* file,
                  int line, const char* format, ...) __attribute__((format(printf, 7, 8)));

#ifdef __cplusplus
}
#endif
