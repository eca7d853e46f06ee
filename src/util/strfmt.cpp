/*
 * Formats printf-style text in two passes: measure the length, then write into a string of that
 * size.
 */
#include "util/strfmt.hpp"

#include <cstdarg>
#include <cstdio>

namespace util {

std::string strfmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring call uses up ap, so the writing call needs this copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  // A zero or negative count, the latter from a format error, leaves the result empty.
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

}  // namespace util
