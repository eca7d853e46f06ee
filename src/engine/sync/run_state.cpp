#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>

#include "contract/environment.hpp"
#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/run/pid_file.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/stream.hpp"
#include "engine/sync/tidewell.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// What the handlers may touch: lock-free atomics only.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
std::atomic<std::atomic<bool>*> g_abort_flag{nullptr};
std::atomic<bool> g_sigint_pending{false};
std::atomic<bool> g_sigterm_pending{false};
// The signal that stopped the run (0: none); decides the exit status.
std::atomic<int> g_stop_signal{0};
struct sigaction g_old_sigint;
struct sigaction g_old_sigterm;

void note_stop(int sig) {
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
  // A run waiting on a silent server would otherwise see the flag only
  // after the full time-out.
  request_network_stop();
  if (auto* flag = g_abort_flag.load()) flag->store(true);
}

extern "C" void handle_sigint(int sig) {
  g_sigint_pending.store(true);
  note_stop(sig);
}

extern "C" void handle_sigterm(int sig) {
  g_sigterm_pending.store(true);
  note_stop(sig);
}

// The line of each signal a handler noted since the last call. The blank
// line goes out as a record of its own: records hold no line breaks (the
// logger shows any as "\n").
void write_signal_lines() {
  if (g_sigint_pending.exchange(false)) {
    logger().info("");
    logger().info("Received SIGINT \u2013 aborting.");
  }
  if (g_sigterm_pending.exchange(false)) {
    logger().info("");
    logger().info("Received SIGTERM \u2013 aborting.");
  }
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

RunClock RunClock::system() {
  RunClock c;
  c.now = [] {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  };
  c.sleep = [](double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, LONGEST_WAIT)));
  };
  return c;
}

namespace detail {
void pr_line(const std::string& line) { logger().info(line); }
}  // namespace detail

Tidewell::Tidewell(SyncOptions args_in, std::vector<std::string> argv_in)
    : args(std::move(args_in)), argv(std::move(argv_in)) {
  errors_max = args.errorsmax.value_or(ERRORS_MAX);
  timestart = clock.now();
  begin_transfer_time = clock.now();
}

Tidewell::~Tidewell() {
  if (signals_installed_) {
    sigaction(SIGINT, &g_old_sigint, nullptr);
    sigaction(SIGTERM, &g_old_sigterm, nullptr);
    std::atomic<bool>* mine = &_abort_requested;
    g_abort_flag.compare_exchange_strong(mine, nullptr);
    logger().set_pre_record_hook(nullptr);
    g_stop_signal.store(0);
    clear_network_stop();
  }
}

void Tidewell::install_signals() {
  g_stop_signal.store(0);
  g_sigint_pending.store(false);
  g_sigterm_pending.store(false);
  clear_network_stop();
  g_abort_flag.store(&_abort_requested);
#ifdef __SANITIZE_THREAD__
  // GCC's thread sanitizer sets up a thread's signal bookkeeping at its
  // first blocking call, and a signal that comes meanwhile never reaches its
  // handler. Left to the run, that call is the first wait on host 1, just
  // when an early interrupt is likely: it is made here, before any handler
  // exists.
  ::poll(nullptr, 0, 0);
#endif
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  // Restarted system calls keep a write to standard output from being lost
  // to EINTR; the loops look at the flag anyway.
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = handle_sigint;
  if (sigaction(SIGINT, &sa, &g_old_sigint) != 0) return;
  sa.sa_handler = handle_sigterm;
  if (sigaction(SIGTERM, &sa, &g_old_sigterm) != 0) {
    sigaction(SIGINT, &g_old_sigint, nullptr);
    return;
  }
  signals_installed_ = true;
  // The handler cannot log safely; the line is written on this thread
  // before the next record.
  logger().set_pre_record_hook([this] { _note_signal(); });
}

void Tidewell::_note_signal() {
  if (!status_settled_) write_signal_lines();
}

int Tidewell::stop_signal() const { return signals_installed_ ? g_stop_signal.load() : 0; }

void Tidewell::errors_incr(const std::string& msg) {
  ++counters.nb_errors;
  if (!msg.empty()) {
    errors_log.push_back(msg);
    logger().error(std::string(util::rstrip_ascii(msg)));
  }
  if (counters.nb_errors < errors_max) return;
  logger().error(util::strfmt("Maximum number of errors %lld reached. Exiting.", static_cast<long long>(errors_max)));
  if (args.foldersizesatend && _sizes_after_text.empty()) {
    // The final sizes are a courtesy: whatever fails here must not keep the
    // run from ending with its status.
    try {
      if (conn1) {
        std::vector<std::string> h1_all = conn1->list_folders();
        std::vector<std::string> wanted = _build_wanted_list(h1_all);
        _sizes_after_text = _print_folder_sizes(wanted, "after");
      }
    } catch (const std::exception&) {
    }
  }
  do_and_print_stats();
  exit_clean(EXIT_WITH_ERRORS_MAX);
}

bool Tidewell::_uses_oauth2(const SyncOptions& a, int side) {
  const auto o = a.side(side);
  return given(o.oauthaccesstoken) || given(o.oauthdirect) || given(o.oauthrefreshcmd) ||
         util::ascii_upper(o.authmech.value_or("")) == "XOAUTH2";
}

std::optional<std::string> Tidewell::_password_without_asking(int side) const {
  const auto o = args.side(side);
  std::string candidate;
  if (given(o.password)) {
    candidate = *o.password;
  } else if (const char* env = std::getenv(contract::password_env(side))) {
    candidate = env;
  }
  if (candidate.empty() && given(o.passfile)) candidate = util::first_line(*o.passfile);
  if (!candidate.empty() || _uses_oauth2(args, side)) return candidate;
  return std::nullopt;
}

bool Tidewell::_needs_terminal(int side) const {
  return given(args.side(side).oauthrefreshcmd) || !_password_without_asking(side);
}

std::string Tidewell::get_password(int which) {
  const int side = which == 1 ? 1 : 2;
  if (std::optional<std::string> known = _password_without_asking(side)) return *known;
  const auto o = args.side(side);
  std::string prompt = "Password for " + o.user.value_or("") + "@" + o.host.value_or("") + ": ";
  return ask_password ? ask_password(prompt) : std::string();
}

std::unique_ptr<ImapConnection> Tidewell::_make_conn(int which) {
  const int side = which == 1 ? 1 : 2;
  const auto o = args.side(side);
  const bool ssl_on = o.ssl.value_or(false);
  return std::make_unique<ImapConnection>(ConnectionSettings{
      .host = sanitize_host(o.host).value_or(""),
      .port = o.port ? static_cast<int>(*o.port) : (ssl_on ? IMAP_SSL_PORT : IMAP_PORT),
      .user = o.user,
      .password = get_password(side),
      .ssl_on = ssl_on,
      .starttls = o.tls.value_or(false),
      .timeout = o.timeout ? o.timeout : args.timeout,
      .debug_imap = args.debugimap || o.debugimap,
      .authmech = given(o.authmech) ? *o.authmech : std::string("LOGIN"),
      .authuser = o.authuser,
      .domain = o.domain,
      .oauthdirect = o.oauthdirect,
      .oauthaccesstoken = o.oauthaccesstoken,
      .oauthrefreshcmd = o.oauthrefreshcmd,
      .side = "Host" + std::to_string(side),
      .proxyauth = o.proxyauth,
      .debugssl = args.debugssl.value_or(1) != 0,
      .compress = args.compress || o.compress,
      .sslcheck = o.sslcheck,
  });
}

void Tidewell::exit_clean(int status, const std::string& msg) {
  // A step below that ends the run again (an error counted at the limit)
  // must not start the end over.
  if (exiting_) throw RunExit{status};
  exiting_ = true;
  _note_signal();
  if (!msg.empty()) logger().info(msg);
  // A run cut short by a signal is no finished copy, whatever was counted.
  // The status is settled here: a signal acknowledged later would say
  // "aborting" over a status that tells of a finished run.
  status_settled_ = true;
  if (int sig = stop_signal()) {
    write_signal_lines();
    logger().info(util::strfmt("Stopped by %s: %lld of %lld messages considered, %lld copied",
                               sig == SIGINT ? "SIGINT" : "SIGTERM", static_cast<long long>(counters._global_msg_idx),
                               static_cast<long long>(counters._total_h1_msgs), static_cast<long long>(counters.nb_msg_transferred)));
    status = EXIT_BY_SIGNAL;
  }
  const auto& texts = EXIT_TXT();
  auto it = texts.find(status);
  std::string status_text = it != texts.end() ? it->second : std::to_string(status);
  logger().info(util::strfmt("Exiting with return value %d (%s) %lld/%lld nb_errors/max_errors", status,
                       status_text.c_str(), static_cast<long long>(counters.nb_errors),
                       static_cast<long long>(errors_max)));
  if (args.emailreport1 && conn1) _send_email_report(*conn1, 1);
  if (args.emailreport2 && conn2) _send_email_report(*conn2, 2);
  logout_both();
  remove_pid_file(pidfile.value_or(""));
  if (logfile) logger().info(util::strfmt("Log file is %s", logfile->c_str()));
  throw RunExit{status};
}

void Tidewell::end_after_failure() {
  remove_pid_file(pidfile.value_or(""));
  pidfile.reset();
}

void Tidewell::logout_both() {
  // Both goodbyes go out before either is read: one round trip for the two.
  // Logging out is a courtesy to the server; the pid file and the status
  // matter more.
  for (auto* conn : {conn1.get(), conn2.get()})
    if (conn) conn->logout_send();
  for (auto* conn : {conn1.get(), conn2.get()}) {
    if (!conn) continue;
    try {
      conn->logout();
    } catch (const std::exception&) {
    }
  }
}

std::string tty_password_prompt(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  // Reading from a background process group would stop the process.
  termios saved{};
  if (tcgetpgrp(fd) != getpgrp() || tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return "";
  }
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  write_all(fd, prompt);
  tcsetattr(fd, TCSAFLUSH, &quiet);
  std::string answer;
  for (;;) {
    // An interrupt or terminate signal gives up the question, also one that
    // came before this wait began (its EINTR is spent by then).
    const int stop_fd = network_stop_fd();
    if (network_stop_requested()) {
      answer.clear();
      break;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(p, stop_fd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) {
      answer.clear();
      break;
    }
    if (r <= 0 || p[0].revents == 0) continue;  // the next round sees the stop
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    answer += c;
  }
  tcsetattr(fd, TCSAFLUSH, &saved);
  write_all(fd, "\n");
  ::close(fd);
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

}  // namespace tidewell
