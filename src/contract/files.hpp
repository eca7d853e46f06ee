#pragma once
// Files the two programs share: the log directory and the pid file.
#include <string>

namespace contract {

// The engine's log directory, under its working directory unless --logdir.
inline constexpr const char* LOG_DIR_NAME = "LOG_tidewell";

// The option that names the pid file the engine writes and removes at its
// orderly end; the front-end makes the file empty and deletes it at every finish.
inline constexpr const char* PIDFILE_OPTION = "--pidfile";

// The pid file's content: the process id, then the log file's path when there is one.
std::string pid_file_text(long pid, const std::string& logfile);

}  // namespace contract
