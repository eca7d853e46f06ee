#include "frontend/jobs/data_dir.hpp"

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

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;  // ~user is left as written
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  return std::string(home) + path.substr(1);
}
}  // namespace

void set_program_name(const std::string& argv0) { g_program_name = argv0; }

std::string _compiled_exe_dir() {
  if (!g_program_name.empty()) {
    std::error_code ec;
    fs::path p = fs::absolute(g_program_name, ec);
    if (!ec && fs::is_regular_file(p, ec)) return p.parent_path().string();
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path().string();
  return fs::current_path(ec).string();
}

void _ensure_data_dir(const std::string& path) {
  for (const std::string& name : {std::string("tokens"), std::string(contract::LOG_DIR_NAME)}) {
    fs::path sub = fs::path(path) / name;
    std::error_code ec;
    if (fs::symlink_status(sub, ec).type() != fs::file_type::not_found) continue;
    // Parents are made with the usual mode; only the sub-directory itself is private.
    if (sub.has_parent_path() && !sub.parent_path().empty()) {
      fs::create_directories(sub.parent_path(), ec);
      if (ec) throw std::runtime_error("cannot create directory " + sub.parent_path().string() + ": " + ec.message());
    }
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
  DATA_DIR = get_data_dir();
  TOKENS_DIR = (fs::path(DATA_DIR) / "tokens").string();
  LOG_DIR = (fs::path(DATA_DIR) / contract::LOG_DIR_NAME).string();
}

}  // namespace corvane
