#pragma once
#include <optional>
#include <string>

namespace tidewell {

// Writes "pid\n[logfile\n]" to a new file `path` (mode 0600); whatever was
// at `path` (a stale file, a symbolic link) is unlinked first, never written
// through.
// Logs "Could not write pidfile %s: %s" and returns false on failure.
bool write_pid_file(const std::string& path, long pid, const std::string& logfile = "");

enum class PidFileWrite { Written, AlreadyExists, Failed };

// Like write_pid_file, but the file must not exist yet (created with O_EXCL),
// so two runs cannot both pass the check. An existing file is reported as
// AlreadyExists without a log line and is left untouched.
PidFileWrite write_pid_file_exclusive(const std::string& path, long pid, const std::string& logfile = "");

// Removes the pid file when there is one; errors are ignored.
void remove_pid_file(const std::optional<std::string>& path);

}  // namespace tidewell
