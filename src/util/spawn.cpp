#include "util/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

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
  posix_spawnattr_init(&attr);
  // Default signal handling and an empty mask: an ignored SIGPIPE of ours
  // would otherwise survive the exec.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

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

void kill_group(pid_t pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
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
  Child c = *started;
  for (int fd : {c.in, c.out, c.err})
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.timeout_seconds));
  std::size_t written = 0;
  if (input.empty()) close_fd(c.in);
  std::optional<int> status;
  std::string failure;  // set when we gave up on the child
  bool timed_out = false;
  char buf[65536];

  while (c.out >= 0 || c.err >= 0 || !status) {
    if (!status) status = try_wait_exit(c.pid);
    if (status && c.out < 0 && c.err < 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (c.in >= 0) {
      fds[n] = {c.in, POLLOUT, 0};
      in_slot = static_cast<int>(n++);
    }
    if (c.out >= 0) {
      fds[n] = {c.out, POLLIN, 0};
      out_slot = static_cast<int>(n++);
    }
    if (c.err >= 0) {
      fds[n] = {c.err, POLLIN, 0};
      err_slot = static_cast<int>(n++);
    }
    // Short slices: the child's end is noticed by waitpid, not by poll.
    int slice = static_cast<int>(std::min<long long>(left, 50));
    if (poll(n ? fds : nullptr, n, slice) < 0) {
      if (errno == EINTR) continue;
      failure = std::string("poll failed: ") + std::strerror(errno);
      break;
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      if (fds[in_slot].revents & POLLOUT) {
        std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
        ssize_t w = ::write(c.in, input.data() + written, chunk);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) close_fd(c.in);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          close_fd(c.in);  // EPIPE: the child has stopped reading
        }
      } else {
        close_fd(c.in);  // POLLERR / POLLHUP: no reader any more
      }
    }
    auto drain = [&](int slot, int& fd, std::string& into) {
      if (slot < 0 || !fds[slot].revents) return;
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          into.append(buf, static_cast<std::size_t>(r));
          if (result.output.size() + result.error_output.size() > limits.max_output) {
            failure = strfmt("output larger than %zu bytes", limits.max_output);
            return;
          }
          continue;
        }
        if (r == 0) close_fd(fd);
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN) failure = std::string("read failed: ") + std::strerror(errno);
        return;
      }
    };
    drain(out_slot, c.out, result.output);
    if (failure.empty()) drain(err_slot, c.err, result.error_output);
    if (!failure.empty()) break;
  }

  close_fd(c.in);
  close_fd(c.out);
  close_fd(c.err);
  if (timed_out || !failure.empty()) {
    // The whole group, and the child itself in case it left the group; only
    // the direct child is reaped: whatever escaped is not waited for.
    kill_group(c.pid);
    if (!status) {
      ::kill(c.pid, SIGKILL);
      status = wait_exit(c.pid);
    }
    result.outcome = timed_out ? RunResult::Outcome::timed_out : RunResult::Outcome::failed;
    result.status = *status;
    result.error = timed_out ? "timed out after " + strfmt("%g", limits.timeout_seconds) + " seconds" : failure;
    return result;
  }
  result.outcome = RunResult::Outcome::exited;
  result.status = *status;
  return result;
}

}  // namespace util
