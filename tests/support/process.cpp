/*
 * Runs child programs for tests, either to the end with run_process or as a RunningProcess that
 * the test watches and signals while it runs. Both start from the same spawn description: standard
 * input from /dev/null, both outputs piped, and the child in its own process group. RunningProcess
 * keeps the pid, the two pipe ends and the text read so far. pump does the reading, and
 * wait_for_output and finish loop over it. status_ stays -1 until the child is reaped, and signal,
 * ended and the destructor check it so that a reaped pid is never signalled.
 */
#include "support/process.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/spawn.hpp"

namespace tidewell::testing {

namespace {

// Standard input from /dev/null, both outputs piped, the environment as `opts` asks.
util::SpawnSpec spawn_spec(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  // Keys of set_env are removed as well, so that a variable already in the environment is replaced
  // rather than present twice.
  std::vector<std::string> drop = opts.unset_env;
  for (const auto& [k, v] : opts.set_env) drop.push_back(k);
  util::SpawnSpec launch;
  launch.argv = argv;
  launch.env = util::environment_without(drop);
  for (const auto& [k, v] : opts.set_env) launch.env.push_back(k + "=" + v);
  launch.cwd = opts.cwd;
  launch.in = util::SpawnSpec::In::Null;
  launch.out = util::SpawnSpec::Out::Pipe;
  launch.err = util::SpawnSpec::Out::Pipe;
  launch.group = util::SpawnSpec::Group::Own;  // a test that gives up ends everything it started
  return launch;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  util::SpawnSpec launch = spawn_spec(argv, opts);
  util::RunLimits limits;
  limits.timeout_seconds = opts.timeout_seconds;
  // 1 << 31 caps collected output at 2147483648 bytes.
  limits.max_output = std::size_t{1} << 31;
  util::RunResult run = util::run(launch, "", limits);
  ProcessResult result;
  if (run.outcome == util::RunResult::Outcome::not_started) {
    result.status = 127;  // as a shell reports a program it cannot run
    result.err = run.error;
    return result;
  }
  // A timeout is reported like a kill by signal, 128 + SIGKILL, the same status finish gives.
  result.status = run.outcome == util::RunResult::Outcome::timed_out ? 128 + SIGKILL : run.status;
  result.out = std::move(run.output);
  result.err = std::move(run.error_output);
  return result;
}

RunningProcess::RunningProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  util::SpawnSpec launch = spawn_spec(argv, opts);
  std::string error;
  // On failure pid_ stays -1 and err_ keeps the reason; finish then reports status 127 with that
  // text.
  if (auto child = util::spawn(launch, &error)) {
    pid_ = child->pid;
    out_fd_ = child->out;
    err_fd_ = child->err;
  } else {
    err_ = error;
  }
}

RunningProcess::~RunningProcess() {
  // Only a child not yet reaped is killed and waited for; once reaped, its pid may belong to
  // another process.
  if (pid_ > 0 && status_ < 0) {
    util::kill_group(pid_);
    util::wait_exit(pid_);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool RunningProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // poll skips negative descriptors, so one closed output still lets the other be watched.
  if (out_fd_ < 0 && err_fd_ < 0) return false;
  int r = ::poll(fds, 2, timeout_ms);
  // A timeout or a poll error counts as still open; the caller decides when to stop.
  if (r <= 0) return true;
  int* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* text_of[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // POLLHUP and POLLERR are read too, so that the read returns 0 or an error and the end gets
    // closed.
    if (*fd_of[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    // A read of 0 (end of file) or any error but EINTR closes that end; EINTR leaves it for the
    // next round.
    ssize_t n = ::read(*fd_of[i], buf, sizeof buf);
    if (n > 0) {
      text_of[i]->append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(*fd_of[i]);
      *fd_of[i] = -1;
    }
  }
  return out_fd_ >= 0 || err_fd_ >= 0;
}

bool RunningProcess::wait_for_output(const std::string& text, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (out_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // With both outputs closed the text can no longer come; the last check covers what the final
    // read appended.
    if (!pump(100)) return out_.find(text) != std::string::npos;
  }
  return true;
}

void RunningProcess::signal(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

bool RunningProcess::ended() {
  // A child that never started, or one already reaped, counts as ended.
  if (pid_ <= 0 || status_ >= 0) return true;
  std::optional<int> st = util::try_wait_exit(pid_);
  if (st) status_ = *st;
  return st.has_value();
}

ProcessResult RunningProcess::finish(double seconds) {
  ProcessResult result;
  if (pid_ <= 0) {
    result.status = 127;
    result.err = err_;
    return result;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Output keeps being read while waiting, so that a child writing much is not blocked on a full
  // pipe.
  while (status_ < 0) {
    if (auto st = util::try_wait_exit(pid_)) {
      status_ = *st;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      util::kill_group(pid_);
      util::wait_exit(pid_);
      status_ = 128 + SIGKILL;
      break;
    }
    // pump returns at once when both pipes are closed, so the 20 ms sleep keeps the loop from
    // spinning.
    if (!pump(50)) ::usleep(20000);
  }
  // What is still in the pipes; a grandchild may hold them open.
  auto drain_end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (pump(20) && std::chrono::steady_clock::now() < drain_end) {
  }
  result.status = status_;
  result.out = out_;
  result.err = err_;
  return result;
}

std::string tidewell_bin() {
  // A non-empty TIDEWELL_BIN wins over the build tree path.
  if (const char* p = std::getenv("TIDEWELL_BIN"); p && *p) return p;
  return std::string(TW_BINARY_DIR) + "/tidewell";
}

std::string make_temp_dir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  // TMPDIR is used only when set and non-empty; with tag "tw" the template is "/tmp/tw-XXXXXX",
  // whose X's mkdtemp replaces.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tidewell::testing
