/*
 * Writes and removes the file that holds a run's process id. Both writers go through one helper.
 * It creates the file anew with O_EXCL and O_NOFOLLOW at mode 0600, writes the text from
 * contract::pid_file_text in a loop that retries on EINTR, and closes it. The plain writer first
 * unlinks whatever sits at the path, while the exclusive one reports an existing file as
 * AlreadyExists. Failures are logged with the errno text.
 */
#include "engine/run/pid_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "contract/files.hpp"
#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"

namespace tidewell {

namespace {

PidFileWrite write_pid(const std::string& path, long pid, const std::string& logfile, bool exclusive) {
  auto fail = [&](int err) {
    logger().error(util::strfmt("Could not write pidfile %s: %s", path.c_str(), std::strerror(err)));
    return PidFileWrite::Failed;
  };
  if (!exclusive) {
    // A stale file (or a link someone planted) is removed, never written
    // through; the new file is then created afresh.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return fail(EISDIR);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno);
    }
  }
  // Even after the unlink above, another process may create the path in between; the plain writer
  // then gets EEXIST and logs it as a failure.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (exclusive && errno == EEXIST) return PidFileWrite::AlreadyExists;
    return fail(errno);
  }
  std::string text = contract::pid_file_text(pid, logfile);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(errno);
  return PidFileWrite::Written;
}

}  // namespace

bool write_pid_file(const std::string& path, long pid, const std::string& logfile) {
  return write_pid(path, pid, logfile, false) == PidFileWrite::Written;
}

PidFileWrite write_pid_file_exclusive(const std::string& path, long pid, const std::string& logfile) {
  return write_pid(path, pid, logfile, true);
}

void remove_pid_file(const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  struct stat st {};
  // lstat rather than stat, so a dangling link at the path still counts as present and is itself
  // unlinked.
  if (::lstat(path->c_str(), &st) != 0) return;
  logger().info(util::strfmt("Removing pidfile %s", path->c_str()));
  ::unlink(path->c_str());
}

}  // namespace tidewell
