#include "frontend/tokenmint/find_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace corvane {
namespace {

// The system's default search path, which a shell uses when PATH is unset.
std::string default_path() {
  const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string out(n, '\0');
  ::confstr(_CS_PATH, out.data(), n);
  out.resize(n - 1);
  return out;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name, const char* path_var, std::string* error) {
  if (name.find('/') != std::string::npos) return name;
  const std::string dirs = path_var != nullptr ? path_var : default_path();
  bool denied = false;
  if (!name.empty()) {
    std::string_view rest = dirs;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Like a shell, pass over a file that cannot be run and keep looking.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        denied = true;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  *error = denied ? "found on PATH but not executable (Permission denied)" : "not found in any directory of PATH";
  return std::nullopt;
}

}  // namespace corvane
