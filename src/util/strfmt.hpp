#pragma once
#include <string>

namespace util {

// printf-style formatting into a std::string; used for the fixed log texts.
std::string strfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util
