/*
 * Takes a run from its start to both logins: signals, the log, the pid file, the presets, the
 * identity header names, then the two connections, before handing over to the folder phase. The
 * order in run() matters: the log is opened before the pid file, which records the log file's
 * path, and the presets come before the identity headers, since the Gmail preset fills
 * --useheader. Host 2 may open alongside host 1 through a HostOpening whose outcome is read only
 * after host 1 is logged in. Every failure here counts an error and ends the run through
 * exit_clean with its side's status.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <filesystem>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/cli/option_parser.hpp"
#include "engine/run/pid_file.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/sync/host_opening.hpp"
#include "engine/sync/tidewell.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

const char* const kGmailHost = "imap.gmail.com";
const char* const kOffice365Host = "outlook.office365.com";


// Creates the list when it is unset, then appends, so values the user gave stay first and preset
// values follow; duplicates are not checked.
void extend(OptList& list, std::initializer_list<const char*> values) {
  if (!list) list.emplace();
  for (const char* v : values) list->push_back(v);
}

std::string machine_name() {
  // Zeroed, and gethostname may use only 255 bytes, so the last byte stays zero and the text
  // always ends, even when the name is cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

std::string system_name() {
  struct utsname u {};
  if (uname(&u) != 0) return "unknown";
  return u.sysname;
}

// Makes a user name usable inside a file name: slashes become underscores, then forbidden
// characters are filtered out.
std::string file_name_part(const OptText& user) { return filter_forbidden_chars(slash_to_underscore(user)); }

// The counted text of a side that could not be reached; its wording decides
// the exit status (101 or 102).
std::string connection_failure_text(const SyncOptions& args, int side) {
  const std::string n = std::to_string(side);
  return "Host" + n + " failure: can not open imap connection on host" + n + " [" +
         args.side(side).host.value_or("") + "] with user [" + args.side(side).user.value_or("") + "]";
}

}  // namespace

// Each preset fills only what the user left unset, so explicit options always win.
void Tidewell::_apply_easy_presets() {
  SyncOptions& a = args;
  if (a.gmail1 || a.gmail2) {
    if (!given(a.host1) && a.gmail1) a.host1 = kGmailHost;
    if (!given(a.host2) && a.gmail2) a.host2 = kGmailHost;
    if (!a.ssl1 && a.gmail1) a.ssl1 = true;
    if (!a.ssl2 && a.gmail2) a.ssl2 = true;
    // These limits are run-wide. With 3,300,000,000 bytes copied, the throttle counts the
    // 300,000,000 above maxbytesafter, which at 300000 bytes/s means 1000 seconds of elapsed time.
    if (!given(a.maxbytespersecond)) a.maxbytespersecond = 300000;
    if (!given(a.maxbytesafter)) a.maxbytesafter = 3000000000LL;
    if (!a.automap) a.automap = true;
    if (!a.idatefromheader) a.idatefromheader = true;
    if (!given(a.useheader)) a.useheader = std::vector<std::string>{"X-Gmail-Received", "Message-Id"};
    extend(a.regextrans2, {R"(s,\[Gmail\]\.,,)"});
    extend(a.exclude, {R"(\[Gmail\]$)"});
    extend(a.folderlast, {"[Gmail]/Sent Mail", "[Gmail]/Important", "[Gmail]/Starred", "[Gmail]/Drafts",
                          "[Gmail]/Trash", "[Gmail]/Spam", "[Gmail]/Chats", "[Gmail]/All Mail"});
  }
  if (a.office1) {
    if (!given(a.host1)) a.host1 = kOffice365Host;
    if (!a.ssl1) a.ssl1 = true;
    extend(a.exclude, {"^Files$"});
  }
  if (a.office2) {
    if (!given(a.host2)) a.host2 = kOffice365Host;
    if (!a.ssl2) a.ssl2 = true;
    if (!given(a.maxsize)) a.maxsize = 45000000;
    if (!given(a.maxmessagespersecond)) a.maxmessagespersecond = 4;
    if (!a.disarmreadreceipts) a.disarmreadreceipts = true;
  }
  // This runs after the named presets, so an OAuth side that no preset gave SSL still gets it.
  for (int side : {1, 2}) {
    OptTristate& ssl = a.side(side).ssl;
    if (_uses_oauth2(a, side) && !ssl) {
      ssl = true;
      logger().debug(util::strfmt("Host%d: OAuth detected, defaulting to SSL (port %d)", side, IMAP_SSL_PORT));
    }
  }
}

std::vector<std::string> Tidewell::_safe_argv() const {
  std::vector<std::string> out = argv;
  if (out.empty()) return out;
  // Mask by what the parser read, so every spelling it accepts is covered.
  ParseResult parsed = build_parser().parse(std::vector<std::string>(argv.begin() + 1, argv.end()));
  for (std::size_t i = 0; i < parsed.resolved.size() && i + 1 < out.size(); ++i) {
    const ResolvedArg& r = parsed.resolved[i];
    if (!r.holds_secret()) continue;
    std::string& arg = out[i + 1];
    if (r.role == ResolvedArg::Role::Joined) {
      // "--password1=abc" becomes "--password1=MASKED". With no '=', find gives npos, and npos + 1
      // wraps to 0, so the whole argument becomes "MASKED".
      arg = arg.substr(0, arg.find('=') + 1) + "MASKED";
    } else {
      arg = "MASKED";
    }
  }
  return out;
}

int Tidewell::run() {
  install_signals();
  _open_log();
  if (!_claim_pid_file()) return EXIT_PID_FILE_ERROR;
  _apply_easy_presets();
  _take_identity_headers();
  conn1 = _make_conn(1);
  // Host 2 opens meanwhile, unless it needs the terminal: then it waits its turn.
  std::optional<HostOpening> opening2;
  // The callback lets the background opening give up once a stop signal arrives. Its second
  // argument is false under --justconnect, where host 2 is only connected.
  if (given(args.host2) && !_needs_terminal(2))
    opening2.emplace(_make_conn(2), !args.justconnect, [this] { return stop_signal(); });
  HostOpening* host2 = opening2 ? &*opening2 : nullptr;
  _open_host1(host2);
  // Returns only when neither --justlogin nor --justfoldersizes applies.
  if (!given(args.host2)) _host1_alone();
  _open_host2(host2, true);
  if (args.justlogin) {
    logout_both();
    exit_clean(EX_OK, "Exiting because of --justlogin");
  }
  // The folder phase's first questions, both sides' in one round trip.
  conn1->ask_setup_ahead(true, false);
  conn2->ask_setup_ahead(false, true);
  return _run_folder_phase();
}

void Tidewell::_open_log() {
  // Logging is on unless --log was explicitly turned off; otherwise logfile keeps whatever it held
  // and goes to setup_logging as it is.
  if (args.log.value_or(true)) {
    std::string logdir = given(args.logdir) ? *args.logdir : DEFAULT_LOGDIR;
    // A directory that cannot be made shows as the log file's warning below.
    std::error_code ignored;
    std::filesystem::create_directories(logdir, ignored);
    // For example, users "a/b" and "c" give the suffix "a_b_c".
    std::string suffix = file_name_part(args.user1) + "_" + file_name_part(args.user2);
    logfile = given(args.logfile) ? *args.logfile
                                  : (std::filesystem::path(logdir) / logfile_name(timestart, suffix)).string();
  }
  setup_logging(logfile, args.debug);
  if (args.usecache)
    logger().info(
        "Note: --usecache disk caching is accepted but not fully implemented; duplicate detection via fingerprint "
        "is used.");

  pr("Corvane-tidewell version " + std::string(VERSION) + " on " + machine_name() + " (" + system_name() + ")");
  std::string command;
  for (const auto& a : _safe_argv()) command += (command.empty() ? "" : " ") + a;
  pr("Command: " + command);
  pr("Transfer started at " + time_text(timestart));
}

bool Tidewell::_claim_pid_file() {
  std::filesystem::path tmpdir;
  if (given(args.tmpdir)) {
    tmpdir = *args.tmpdir;
  } else {
    // Without HOME, the directory is ./tmp.
    const char* home = std::getenv("HOME");
    tmpdir = std::filesystem::path(home ? home : ".") / "tmp";
  }
  // A directory that cannot be made shows as the pid file's error below.
  std::error_code ignored;
  std::filesystem::create_directories(tmpdir, ignored);
  pidfile = given(args.pidfile) ? *args.pidfile : (tmpdir / "tidewell.pid").string();

  const long pid = static_cast<long>(::getpid());
  // Without locking, a pid file already there does not stop the run.
  if (!args.pidfilelocking) {
    write_pid_file(*pidfile, pid, logfile.value_or(""));
    return true;
  }
  // Created with O_EXCL: two runs can never both pass this check.
  if (write_pid_file_exclusive(*pidfile, pid, logfile.value_or("")) != PidFileWrite::AlreadyExists) return true;
  logger().error(util::strfmt("pidfile %s already exists \u2013 aborting.", pidfile->c_str()));
  // Not ours: exit_clean must never remove it.
  pidfile.reset();
  return false;
}

void Tidewell::_take_identity_headers() {
  // One list for the header fetch and the fingerprint, after the presets.
  if (!given(args.useheader)) return;
  // Left unset, use_header keeps its default of MESSAGE-ID and RECEIVED.
  use_header.clear();
  for (const auto& name : *args.useheader) use_header.push_back(util::ascii_upper(name));
}

void Tidewell::_connect_side(int side) {
  // For side 2, conn2 must already be made; _open_host2 sets it before connecting.
  ImapConnection& conn = side == 1 ? *conn1 : *conn2;
  if (!conn.connect()) _connect_failed(side);
}

void Tidewell::_connect_failed(int side) {
  errors_incr(connection_failure_text(args, side));
  exit_clean(side == 1 ? EXIT_CONNECTION_FAILURE_HOST1 : EXIT_CONNECTION_FAILURE_HOST2);
}

void Tidewell::_log_in_side(int side) {
  ImapConnection& conn = side == 1 ? *conn1 : *conn2;
  bool logged_in = false;
  try {
    logged_in = conn.login();
  } catch (const SocketError& e) {
    // This call never returns, so a lost connection never reaches the login-failure path below.
    _lost_during_login(side, e);
  }
  if (!logged_in) _login_failed(side);
  // Reached only after a successful login, because _login_failed ends the run.
  after_login(conn);
}

void Tidewell::_login_failed(int side) {
  const std::string n = std::to_string(side);
  errors_incr("Host" + n + " failure: Error login on [" + args.side(side).host.value_or("") + "] with user [" +
              args.side(side).user.value_or("") + "]");
  exit_clean(side == 1 ? EXIT_AUTHENTICATION_FAILURE_USER1 : EXIT_AUTHENTICATION_FAILURE_USER2);
}

void Tidewell::_open_host1(HostOpening* host2) {
  _connect_side(1);
  if (args.justconnect) {
    pr("Host1: connected to [" + args.host1.value_or("") + "]");
    if (given(args.host2)) {
      // Host 2 is only connected here, with no login, matching the opening started in run().
      _open_host2(host2, false);
      pr("Host2: connected to [" + args.host2.value_or("") + "]");
    }
    exit_clean(EX_OK, "Exiting because of --justconnect");
  }
  _log_in_side(1);
}

void Tidewell::_open_host2(HostOpening* opening, bool log_in) {
  if (!opening) {
    conn2 = _make_conn(2);
    _connect_side(2);
    if (log_in) _log_in_side(2);
    return;
  }
  // Its lines come out now, after host 1's, as if it had opened only now.
  opening->finish();
  conn2 = std::move(opening->conn);
  switch (opening->outcome) {
    // No break is needed: each failure call below is noreturn and ends the run.
    case HostOpening::Outcome::ConnectFailed:
      _connect_failed(2);
    case HostOpening::Outcome::LoginFailed:
      _login_failed(2);
    case HostOpening::Outcome::Lost:
      _lost_during_login(2, std::runtime_error(opening->lost));
    case HostOpening::Outcome::Opened:
      break;
  }
}

void Tidewell::_host1_alone() {
  if (args.justlogin) {
    conn1->logout();
    exit_clean(EX_OK, "Exiting because of --justlogin");
  }
  if (!args.justfoldersizes) return;
  std::string why;
  // An empty list is a valid answer; nullopt means the listing itself failed, and why holds the
  // reason.
  std::optional<std::vector<std::string>> listed = conn1->list_folders_checked(&why);
  if (!listed) {
    // No folder to measure is not the same as folders that could not be listed.
    errors_incr("Host1: could not list folders: " + why);
    exit_clean(EXIT_WITH_ERRORS);
  }
  std::vector<std::string> h1_all = std::move(*listed);
  h1_sep = _detect_separator(*conn1);
  h1_prefix = _guess_prefix(h1_all);
  pr("Host1: separator [" + h1_sep + "] prefix [" + h1_prefix + "]");
  std::vector<std::string> wanted = _build_wanted_list(h1_all);
  _refuse_set_aside();
  _print_folder_sizes(wanted, "before");
  exit_clean(EX_OK);
}

void Tidewell::_lost_during_login(int side, const std::exception& e) {
  logger().error(util::strfmt("Host%d: connection lost during login: %s", side, e.what()));
  // A connection lost during login counts and exits like a failed connect, not like a refused
  // login.
  errors_incr(connection_failure_text(args, side));
  exit_clean(side == 1 ? EXIT_CONNECTION_FAILURE_HOST1 : EXIT_CONNECTION_FAILURE_HOST2);
}

}  // namespace tidewell
