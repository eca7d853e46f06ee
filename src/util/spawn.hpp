#pragma once
// The one way both programs start a child: posix_spawn, no shell unless the
// caller names one, our process group unless the caller asks for a group (or
// session) of its own, and an environment chosen by the caller.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct SpawnSpec {
  enum class In { Inherit, Pipe, Null };
  enum class Out { Inherit, Pipe, Merged, Null };  // Merged: standard error into the output pipe

  std::vector<std::string> argv;     // argv[0] is the program's path, run as is (no PATH search)
  std::vector<std::string> env;      // the child's whole environment, "NAME=value"
  std::optional<std::string> cwd;    // working directory; ours when absent
  In in = In::Null;
  Out out = Out::Pipe;
  Out err = Out::Inherit;
  // Where the child's process group is. Inherit keeps it in ours, so whoever
  // ends our group ends it too; Own and Session (setsid) give it a group of
  // its own, which its starter must then end itself.
  enum class Group { Inherit, Own, Session };
  Group group = Group::Inherit;
};

// A started child and the pipe ends we own (-1 when not piped).
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts the child; nullopt with `error` set to the system's text when it
// cannot be started. Our descriptors other than 0-2 never reach the child.
std::optional<Child> spawn(const SpawnSpec& launch, std::string* error);

// A wait status as one number: the exit status, or 128 + the signal number.
int exit_code(int wait_status);

// Waits for the child to end; its exit_code.
int wait_exit(pid_t pid);

// The child's exit_code once it has ended; nullopt while it runs.
std::optional<int> try_wait_exit(pid_t pid);

// How a child ended: its exit status, or the signal that ended it (then
// `code` is 0). For callers that must not take a signal for an exit status.
struct ExitStatus {
  int code = 0;
  int signal = 0;
};

// Waits for the child to end; nullopt when it is no child of ours (any more).
std::optional<ExitStatus> wait_status(pid_t pid);

// How the child ended once it has; nullopt while it runs. A pid that is no
// child of ours gives code -1, as try_wait_exit does.
std::optional<ExitStatus> try_wait_status(pid_t pid);

// True once the child has ended, without reaping it: until it is waited for,
// its pid (and the session or group it leads) cannot be taken by another
// process. A pid that is no child of ours counts as ended.
bool has_exited(pid_t pid);

// Kills the process group `pgid` with SIGKILL (the child whose pid it is and
// everything it started that stayed in the group); errors are ignored.
void kill_group(pid_t pgid);

// Kills with SIGKILL every process of the session `sid` (a Session child's
// pid), also those in groups of their own, until none is left; errors are
// ignored. Only a process that started a session of its own escapes.
void kill_session(pid_t sid);

// True while a live process (zombies left out) belongs to the session `sid`.
bool session_alive(pid_t sid);

// True while some process still holds the write end of the pipe whose read
// end is `read_fd` (the reader has not met the pipe's end for good).
bool pipe_has_writer(int read_fd);

// This process's environment without the variables named in `names`.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

struct RunLimits {
  double timeout_seconds = 60;                      // then the group is killed
  std::size_t max_output = std::size_t{256} << 20;  // a runaway writer must not exhaust memory
};

struct RunResult {
  enum class Outcome { exited, not_started, timed_out, failed };
  Outcome outcome = Outcome::failed;
  int status = -1;           // when exited: exit_code
  std::string output;        // what the child wrote on its output pipe
  std::string error_output;  // and on its error pipe, when that is piped
  std::string error;         // otherwise: what went wrong, e.g. "timed out after 60 seconds"
};

// Runs the child to its end: `input` is written to its standard input (when
// `launch.in` is Pipe) while its output is read, so neither side blocks the
// other. Past the time limit, or past the output cap, the child is killed,
// with its whole group when it has one of its own, and only the direct child
// is reaped. Ignores SIGPIPE for the process.
RunResult run(const SpawnSpec& launch, std::string_view input, const RunLimits& limits = {});

}  // namespace util
