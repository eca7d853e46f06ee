/*
 * Chooses and prepares the data directory at start-up. init_data_dir calls get_data_dir, which
 * takes CORVANE_HOME through expand_home or else the program's own directory from
 * _compiled_exe_dir, makes the private sub-directories, and only then sets the three global paths.
 * set_program_name has to run before init_data_dir for the first command-line word to be tried.
 */
#include "frontend/jobs/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "contract/files.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string DATA_DIR;
std::string TOKENS_DIR;
std::string LOG_DIR;

namespace {
std::string g_program_name;

}  // namespace

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  const std::size_t slash = path.find('/');
  // "~alice/x" gives name "alice" and rest "/x"; a lone "~" gives an empty name and an empty rest.
  const std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  std::string home;
  if (name.empty()) {
    const char* env = std::getenv("HOME");
    // An empty HOME is treated like an unset one.
    if (env != nullptr && *env != '\0') {
      home = env;
    } else if (const passwd* pw = ::getpwuid(::getuid())) {
      home = pw->pw_dir;
    } else {
      return path;
    }
  } else if (const passwd* pw = ::getpwnam(name.c_str())) {
    home = pw->pw_dir;
  } else {
    return path;  // no such user: left as written
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  const std::string out = home + rest;
  return out.empty() ? "/" : out;
}

void set_program_name(const std::string& argv0) { g_program_name = argv0; }

std::string _compiled_exe_dir() {
  if (!g_program_name.empty()) {
    std::error_code ec;
    // Normalised like the platform's absolute path: "./corvane" gives the
    // working directory itself, not "<cwd>/.".
    fs::path p = fs::absolute(g_program_name, ec).lexically_normal();
    // A bare name is resolved against the working directory; when that is not a regular file, the
    // /proc link is used.
    if (!ec && fs::is_regular_file(p, ec)) return p.parent_path().string();
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path().string();
  // Last resort: the working directory, or "" if even that fails.
  return fs::current_path(ec).string();
}

void _ensure_data_dir(const std::string& path) {
  for (const std::string& name : {std::string("tokens"), std::string(contract::LOG_DIR_NAME)}) {
    fs::path sub = fs::path(path) / name;
    std::error_code ec;
    // symlink_status does not follow links, so anything already there, including a dangling link
    // or a plain file, is left as it is.
    if (fs::symlink_status(sub, ec).type() != fs::file_type::not_found) continue;
    // Parents are made with the usual mode; only the sub-directory itself is private.
    if (sub.has_parent_path() && !sub.parent_path().empty()) {
      fs::create_directories(sub.parent_path(), ec);
      if (ec) throw std::runtime_error("cannot create directory " + sub.parent_path().string() + ": " + ec.message());
    }
    // mkdir's mode is narrowed by the umask, so the chmod that follows forces exactly 0700; EEXIST
    // is accepted in case the directory appeared after the check.
    if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot create directory " + sub.string() + ": " + std::strerror(errno));
    if (::chmod(sub.c_str(), 0700) != 0)
      throw std::runtime_error("cannot set the mode of " + sub.string() + ": " + std::strerror(errno));
  }
}

std::string get_data_dir() {
  std::string dir;
  const char* home = std::getenv("CORVANE_HOME");
  if (home && *home) {
    dir = expand_home(home);
  } else {
    dir = _compiled_exe_dir();
  }
  _ensure_data_dir(dir);
  return dir;
}

void init_data_dir() {
  // If get_data_dir throws, none of the three globals is changed.
  DATA_DIR = get_data_dir();
  TOKENS_DIR = (fs::path(DATA_DIR) / "tokens").string();
  LOG_DIR = (fs::path(DATA_DIR) / contract::LOG_DIR_NAME).string();
}

}  // namespace corvane
