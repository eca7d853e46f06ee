/*
 * Lists and deletes the regular files of one directory by name; delete_file joins dir and name
 * with "/" just as regular_files does when it checks each entry.
 */
#include "frontend/jobs/file_cleaner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

std::vector<std::string> regular_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // An unreadable directory gives an empty list, not an error.
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows links: a link to a regular file counts as one.
    if (stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  // std::sort on std::string orders by character code.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> delete_file(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  // unlink removes a link itself, not the file it points to.
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  return std::string(std::strerror(errno)) + ": '" + path + "'";
}

}  // namespace corvane
