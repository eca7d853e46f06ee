#include "util/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "util/strfmt.hpp"

extern char** environ;

namespace util {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A descriptor moved above 2, so a dup2 onto 0/1/2 in the child never meets
// itself (dup2 onto the same number would keep close-on-exec).
int above_std(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_std(fds[0]);
  fds[1] = above_std(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void ignore_sigpipe() {
  // A child that exits without reading its input must cost us an EPIPE, not
  // the process.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

// Default signal handling and an empty mask (an ignored SIGPIPE of ours
// would otherwise survive the exec), and the process group the caller chose.
void set_attributes(posix_spawnattr_t& attr, SpawnSpec::Group group) {
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group == SpawnSpec::Group::Session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (group == SpawnSpec::Group::Own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
}

}  // namespace

std::optional<Child> spawn(const SpawnSpec& launch, std::string* error) {
  auto fail = [error](const std::string& text) -> std::optional<Child> {
    if (error) *error = text;
    return std::nullopt;
  };
  if (launch.argv.empty()) return fail("no program given");

  int in_fds[2] = {-1, -1}, out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_fds, out_fds, err_fds}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  const bool out_pipe = launch.out == SpawnSpec::Out::Pipe || launch.out == SpawnSpec::Out::Merged ||
                        launch.err == SpawnSpec::Out::Merged;
  if ((launch.in == SpawnSpec::In::Pipe && !make_pipe(in_fds)) || (out_pipe && !make_pipe(out_fds)) ||
      (launch.err == SpawnSpec::Out::Pipe && !make_pipe(err_fds))) {
    int e = errno;
    close_all();
    return fail(std::string("cannot create a pipe: ") + std::strerror(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.in == SpawnSpec::In::Pipe) posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
  if (launch.in == SpawnSpec::In::Null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](SpawnSpec::Out how, int fd) {
    switch (how) {
      case SpawnSpec::Out::Inherit:
        break;
      case SpawnSpec::Out::Pipe:
        posix_spawn_file_actions_adddup2(&actions, fd == 1 ? out_fds[1] : err_fds[1], fd);
        break;
      case SpawnSpec::Out::Merged:
        posix_spawn_file_actions_adddup2(&actions, out_fds[1], fd);
        break;
      case SpawnSpec::Out::Null:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        break;
    }
  };
  route(launch.out, 1);
  route(launch.err, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (launch.cwd) posix_spawn_file_actions_addchdir_np(&actions, launch.cwd->c_str());

  posix_spawnattr_t attr;
  set_attributes(attr, launch.group);

  std::vector<std::string> argv = launch.argv, env = launch.env;
  std::vector<char*> argv_c = c_strings(argv), env_c = c_strings(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argv_c.data(), env_c.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in_fds[0]);
  close_fd(out_fds[1]);
  close_fd(err_fds[1]);
  if (rc != 0) {
    close_all();
    return fail(std::strerror(rc));
  }
  Child child;
  child.pid = pid;
  child.in = in_fds[1];
  child.out = out_fds[0];
  child.err = err_fds[0];
  return child;
}

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code(status);
}

std::optional<int> try_wait_exit(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return exit_code(status);
  if (r < 0 && errno == ECHILD) return -1;  // already reaped elsewhere: nothing left to wait for
  return std::nullopt;
}

namespace {
ExitStatus exit_status_of(int wait_status) {
  ExitStatus es;
  if (WIFSIGNALED(wait_status)) {
    es.signal = WTERMSIG(wait_status);
  } else if (WIFEXITED(wait_status)) {
    es.code = WEXITSTATUS(wait_status);
  } else {
    es.code = -1;
  }
  return es;
}
}  // namespace

std::optional<ExitStatus> wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return exit_status_of(status);
}

std::optional<ExitStatus> try_wait_status(pid_t pid) {
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) return exit_status_of(status);
  if (r < 0 && errno == ECHILD) return ExitStatus{-1, 0};
  return std::nullopt;
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return errno == ECHILD;
  }
}

void kill_group(pid_t pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

namespace {

// The live processes (zombies left out) of the session `sid`, as /proc shows them.
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The command name in parentheses may hold anything; the fields follow its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session)) continue;
    if (session == sid && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return members;
}

}  // namespace

void kill_session(pid_t sid) {
  if (sid <= 0) return;
  kill_group(sid);
  // A member may have started another before it was hit: look again until a
  // pass finds nobody new (a killed process can no longer fork).
  std::set<pid_t> hit;
  for (bool fresh = true; fresh;) {
    fresh = false;
    for (pid_t pid : session_members(sid)) {
      if (pid == ::getpid() || !hit.insert(pid).second) continue;
      ::kill(pid, SIGKILL);
      fresh = true;
    }
  }
}

bool session_alive(pid_t sid) { return sid > 0 && !session_members(sid).empty(); }

bool pipe_has_writer(int read_fd) {
  pollfd p{read_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  // A pipe's read end reports a hang-up once no write end is left anywhere.
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(entry);
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// A started child that run() takes to its end.
struct RunningChild {
  Child c;
  bool own_group = false;
  std::string_view input;
  std::size_t written = 0;
  std::optional<int> status;  // once reaped
  std::string failure;        // set when we give up on the child
  bool timed_out = false;
};

// Writes the next slice of input once the child can take it; closes the
// child's input at its end or when the child stops reading.
void feed_input(RunningChild& r, short revents) {
  if (!revents) return;
  if (!(revents & POLLOUT)) {
    close_fd(r.c.in);  // POLLERR / POLLHUP: no reader any more
    return;
  }
  std::size_t chunk = std::min<std::size_t>(r.input.size() - r.written, 65536);
  ssize_t w = ::write(r.c.in, r.input.data() + r.written, chunk);
  if (w > 0) {
    r.written += static_cast<std::size_t>(w);
    if (r.written == r.input.size()) close_fd(r.c.in);
  } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
    close_fd(r.c.in);  // EPIPE: the child has stopped reading
  }
}

// Reads what is ready on `fd` into `into` and closes `fd` at its end; a read
// error or output past the cap sets the failure.
void drain(RunningChild& r, int& fd, std::string& into, const RunResult& result, std::size_t max_output) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      if (result.output.size() + result.error_output.size() > max_output) {
        r.failure = strfmt("output larger than %zu bytes", max_output);
        return;
      }
      continue;
    }
    if (n == 0) close_fd(fd);
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN) r.failure = std::string("read failed: ") + std::strerror(errno);
    return;
  }
}

// Waits at most `left_ms` (and never more than 50 ms) for the pipes, then
// moves what is ready.
void step(RunningChild& r, RunResult& result, const RunLimits& limits, long long left_ms) {
  pollfd fds[3];
  nfds_t n = 0;
  auto add = [&](int fd, short events) {
    if (fd < 0) return -1;
    fds[n] = {fd, events, 0};
    return static_cast<int>(n++);
  };
  const int in_slot = add(r.c.in, POLLOUT), out_slot = add(r.c.out, POLLIN), err_slot = add(r.c.err, POLLIN);
  // Short slices: the child's end is noticed by waitpid, not by poll.
  const int slice = static_cast<int>(std::min<long long>(left_ms, 50));
  if (poll(n ? fds : nullptr, n, slice) < 0) {
    if (errno != EINTR) r.failure = std::string("poll failed: ") + std::strerror(errno);
    return;
  }
  if (in_slot >= 0) feed_input(r, fds[in_slot].revents);
  if (out_slot >= 0 && fds[out_slot].revents) drain(r, r.c.out, result.output, result, limits.max_output);
  if (r.failure.empty() && err_slot >= 0 && fds[err_slot].revents)
    drain(r, r.c.err, result.error_output, result, limits.max_output);
}

// Moves input and output until the child has exited and both outputs have
// ended, the time is up, or something failed.
void pump(RunningChild& r, RunResult& result, const RunLimits& limits) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.timeout_seconds));
  while (r.failure.empty()) {
    if (!r.status) r.status = try_wait_exit(r.c.pid);
    if (r.status && r.c.out < 0 && r.c.err < 0) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.timed_out = true;
      return;
    }
    step(r, result, limits, left);
  }
}

// Ends a child we gave up on: its group when it has one of its own (what it
// started goes too), and the child itself in case it left the group; only the
// direct child is reaped, whatever escaped is not waited for.
void give_up(RunningChild& r, RunResult& result, const RunLimits& limits) {
  if (r.own_group) kill_group(r.c.pid);
  if (!r.status) {
    ::kill(r.c.pid, SIGKILL);
    r.status = wait_exit(r.c.pid);
  }
  result.outcome = r.timed_out ? RunResult::Outcome::timed_out : RunResult::Outcome::failed;
  result.status = *r.status;
  result.error = r.timed_out ? "timed out after " + strfmt("%g", limits.timeout_seconds) + " seconds" : r.failure;
}

}  // namespace

RunResult run(const SpawnSpec& launch, std::string_view input, const RunLimits& limits) {
  ignore_sigpipe();
  RunResult result;
  std::string error;
  std::optional<Child> started = spawn(launch, &error);
  if (!started) {
    result.outcome = RunResult::Outcome::not_started;
    result.error = "cannot run " + (launch.argv.empty() ? std::string("a command") : launch.argv[0]) + ": " + error;
    return result;
  }
  RunningChild r;
  r.c = *started;
  r.own_group = launch.group != SpawnSpec::Group::Inherit;
  r.input = input;
  for (int fd : {r.c.in, r.c.out, r.c.err})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (input.empty()) close_fd(r.c.in);

  pump(r, result, limits);
  close_fd(r.c.in);
  close_fd(r.c.out);
  close_fd(r.c.err);
  if (r.timed_out || !r.failure.empty()) {
    give_up(r, result, limits);
    return result;
  }
  result.outcome = RunResult::Outcome::exited;
  result.status = *r.status;
  return result;
}

}  // namespace util
