#ifndef DRIVER_READDATA_BAM_BAMSUPPORT_H
#define DRIVER_READDATA_BAM_BAMSUPPORT_H

// Error texts for the read and BAM units: formatError/errorText of the
// error-format registry ("Error: " + message in a thread-local buffer).
// Included only by .cpp files.

#if __has_include("base/ErrorFormat.h")
#include "base/ErrorFormat.h"
#else
#include <cstdarg>
#include <cstdio>

namespace bamsupport {
inline const char* formatErrorFallback(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline const char* formatErrorFallback(const char* fmt, ...) {
  static thread_local char buf[4096];
  int n = snprintf(buf, sizeof(buf), "Error: ");
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
  return buf;
}
inline const char* errorTextFallback(const char* msg) {
  static thread_local char buf[4096];
  snprintf(buf, sizeof(buf), "Error: %s", msg);
  return buf;
}
}  // namespace bamsupport

#define formatError(fmt, ...) ::bamsupport::formatErrorFallback(fmt, ##__VA_ARGS__)
#define errorText(fmt) ::bamsupport::errorTextFallback(fmt)
#endif

#endif
