// The run's own services: error counting and its limit, the orderly end,
// output lines, passwords, connection settings and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/cli/option_parser.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/process.hpp"
#include "support/log_capture.hpp"
#include "support/parsed_options.hpp"

namespace tidewell {
namespace {

using testing::parse_opts;
using testing::joined;

using testing::LogCapture;

// The error always counts, even when empty. The log gets the message with trailing white space
// removed, and nothing when it is empty, while errors_log keeps it exactly as given.
TEST(ErrorsIncr, CountsLogsAndRecords) {
  struct Case {
    std::string msg;
    std::vector<std::string> logged;
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"Could not select: Host1 [a]", {"Could not select: Host1 [a]"}, {"Could not select: Host1 [a]"}},
      {"boom \t\r\n", {"boom"}, {"boom \t\r\n"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Tidewell tw(parse_opts({}));
    tw.errors_incr(c.msg);
    EXPECT_EQ(tw.counters.nb_errors, 1) << c.msg;
    EXPECT_EQ(log.lines, c.logged) << c.msg;
    EXPECT_EQ(tw.errors_log, c.recorded) << c.msg;
  }
}

TEST(ErrorsIncr, LimitEndsRunWithStatisticsAndStatus112) {
  // Limits of 1, 0 and -1 all end the run at the first error, since one error already reaches each
  // of them.
  for (std::string max : {"1", "0", "-1"}) {
    LogCapture log;
    Tidewell tw(parse_opts({"--errorsmax", max}));
    int status = -1;
    // The end of the run comes as a RunExit carrying the status, which the test catches instead of
    // the process exiting.
    try {
      tw.errors_incr("Host1 failure: can not open imap connection on host1 [h] with user [u]");
    } catch (const RunExit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 112) << max;
    EXPECT_TRUE(log.has("Maximum number of errors " + max + " reached. Exiting.")) << max;
    EXPECT_TRUE(log.has("++++ Statistics"));
    EXPECT_TRUE(log.has("Detected 1 errors"));
    EXPECT_EQ(log.lines.back(),
              "Exiting with return value 112 (EXIT_WITH_ERRORS_MAX) 1/" + max + " nb_errors/max_errors");
  }
}

TEST(ErrorsIncr, BelowLimitReturns) {
  LogCapture log;
  Tidewell tw(parse_opts({"--errorsmax", "3"}));
  // With a limit of 3, the first two errors return and the third reaches the limit and throws.
  tw.errors_incr("a");
  tw.errors_incr("b");
  EXPECT_EQ(tw.counters.nb_errors, 2);
  EXPECT_FALSE(log.has("++++ Statistics"));
  EXPECT_THROW(tw.errors_incr("c"), RunExit);
}

TEST(ErrorsIncr, FinalSizesAtLimitOnlyWhenWantedAndNotYetPrinted) {
  struct Case {
    std::vector<std::string> args;
    std::string sizes_after;
    bool printed;
  };
  // Host 1 is never connected: the listing fails, the table is still made.
  const Case cases[] = {
      {{"--errorsmax", "1", "--host1", "127.0.0.1", "--password1", "p"}, "", true},
      {{"--errorsmax", "1", "--host1", "127.0.0.1", "--password1", "p"}, "earlier table", false},
      {{"--errorsmax", "1", "--host1", "127.0.0.1", "--password1", "p", "--nofoldersizesatend"}, "", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Tidewell tw(parse_opts(c.args));
    tw.conn1 = tw._make_conn(1);
    tw._sizes_after_text = c.sizes_after;
    EXPECT_THROW(tw.errors_incr("x"), RunExit);
    EXPECT_EQ(log.has("Folders sizes after the synchronization."), c.printed) << joined(c.args) << c.sizes_after;
    // This is the padding of the totals row: "Host1 Nb folders: " is followed by 23 blanks before
    // the count.
    EXPECT_EQ(log.has("Host1 Nb folders: " + std::string(23, ' ') + "0 folders"), c.printed);
    EXPECT_TRUE(log.has("++++ Statistics"));
    if (c.printed) {
      // The table printed at the limit is kept in _sizes_after_text, which keeps it from being
      // printed a second time.
      EXPECT_NE(tw._sizes_after_text.find("Host1 Nb folders:"), std::string::npos);
    }
  }
}

TEST(ExitClean, LinesPidFileAndStatus) {
  struct Case {
    int status;
    std::string msg;
    bool with_logfile;
    std::vector<std::string> expected;
  };
  // A status with no name shows its number in the parentheses; 0/50 shows no errors against the
  // default limit of 50.
  const Case cases[] = {
      {5, "", false, {"Exiting with return value 5 (5) 0/50 nb_errors/max_errors"}},
      {0,
       "Exiting because of --justlogin",
       true,
       {"Exiting because of --justlogin", "Exiting with return value 0 (EX_OK: successful termination) 0/50 nb_errors/max_errors"}},
      {161, "", false, {"Exiting with return value 161 (EXIT_AUTHENTICATION_FAILURE_USER1) 0/50 nb_errors/max_errors"}},
  };
  for (const auto& c : cases) {
    std::string dir = testing::make_temp_dir();
    std::string pid = dir + "/run.pid";
    // The pid file has to exist beforehand so its removal can be seen.
    std::ofstream(pid) << "123\n";
    LogCapture log;
    Tidewell tw(parse_opts({}));
    tw.pidfile = pid;
    if (c.with_logfile) tw.logfile = dir + "/log.txt";
    int status = -1;
    try {
      tw.exit_clean(c.status, c.msg);
    } catch (const RunExit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(std::filesystem::exists(pid)) << c.status;
    std::vector<std::string> expected = c.expected;
    // After the status line, the pid file's removal is logged, and then the log file is named if
    // one is set.
    expected.push_back("Removing pidfile " + pid);
    if (c.with_logfile) expected.push_back("Log file is " + dir + "/log.txt");
    EXPECT_EQ(log.lines, expected) << c.status;

    // Ending again while the end is under way adds nothing.
    log.lines.clear();
    try {
      // A second end still throws its own status, but logs nothing more.
      tw.exit_clean(7, "again");
    } catch (const RunExit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(log.lines.empty());
  }
}

// Values are joined with single blanks and numbers are printed as numbers; no values logs an empty
// line.
TEST(Pr, JoinsValuesWithBlanks) {
  LogCapture log;
  Tidewell tw(parse_opts({}));
  tw.pr();
  tw.pr("Host1:", 3, "msgs");
  tw.pr(std::string("x"));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"", "Host1: 3 msgs", "x"}));
}

TEST(GetPassword, SourcesInOrder) {
  std::string dir = testing::make_temp_dir();
  std::string passfile = dir + "/pass";
  std::ofstream(passfile) << "from-file\r\nsecond line\n";
  struct Case {
    std::vector<std::string> args;
    int side = 1;
    const char* env1 = nullptr;  // TIDEWELL_PASSWORD1; nullptr: unset
    const char* env2 = nullptr;
    std::string expected;
    std::string prompt = "";  // "" = no prompt expected
  };
  // The order is a non-empty --password option, then the side's TIDEWELL_PASSWORD variable, then
  // the first line of the pass file, then a prompt. An empty option or variable falls through to
  // the next source, and a missing file leads to the prompt. The file's "\r\n" is cut, so only
  // "from-file" is returned. XOAUTH2 and the token options give an empty password without asking,
  // while --oauthdirect still takes the variable.
  const Case cases[] = {
      {.args = {"--password1", "opt"}, .env1 = "env", .expected = "opt"},
      {.args = {"--password1", ""}, .env1 = "env", .expected = "env"},
      {.args = {"--passfile1", passfile}, .env1 = "env", .expected = "env"},
      {.args = {"--passfile1", passfile}, .expected = "from-file"},
      {.args = {"--passfile1", passfile}, .env1 = "", .expected = "from-file"},
      {.args = {"--passfile1", dir + "/missing", "--user1", "u", "--host1", "h /x"},
       .expected = "typed", .prompt = "Password for u@h /x: "},
      {.args = {}, .side = 2, .env1 = "env1", .expected = "typed", .prompt = "Password for @: "},
      {.args = {}, .side = 2, .env1 = "env1", .env2 = "env2", .expected = "env2"},
      {.args = {"--password2", "two", "--password1", "one"}, .side = 2, .expected = "two"},
      {.args = {"--authmech1", "xoauth2"}, .expected = ""},
      {.args = {"--oauthaccesstoken2", "tokfile"}, .side = 2, .expected = ""},
      {.args = {"--oauthrefreshcmd1", "cmd"}, .expected = ""},
      {.args = {"--oauthdirect1", "tok"}, .env1 = "env", .expected = "env"},
      {.args = {"--authmech1", "LOGIN"}, .expected = "typed", .prompt = "Password for @: "},
  };
  for (const auto& c : cases) {
    // nullptr unsets the variable, so a value from an earlier case never leaks into the next.
    auto set = [](const char* name, const char* v) {
      if (v) setenv(name, v, 1);
      else unsetenv(name);
    };
    set("TIDEWELL_PASSWORD1", c.env1);
    set("TIDEWELL_PASSWORD2", c.env2);
    Tidewell tw(parse_opts(c.args));
    std::vector<std::string> prompts;
    tw.ask_password = [&](const std::string& p) {
      prompts.push_back(p);
      return std::string("typed");
    };
    // A side that would ask, or that runs a refresh command, needs the
    // terminal; finding that out asks nothing.
    const bool refresh = joined(c.args).find("--oauthrefreshcmd") != std::string::npos;
    // _needs_terminal is asked before get_password, and its answer must match whether a prompt
    // follows, plus the refresh-command case.
    EXPECT_EQ(tw._needs_terminal(c.side), !c.prompt.empty() || refresh) << joined(c.args);
    EXPECT_EQ(tw.get_password(c.side), c.expected) << joined(c.args);
    std::vector<std::string> want;
    if (!c.prompt.empty()) want.push_back(c.prompt);
    EXPECT_EQ(prompts, want) << joined(c.args);
  }
  // The variables are cleared so later tests do not inherit them.
  unsetenv("TIDEWELL_PASSWORD1");
  unsetenv("TIDEWELL_PASSWORD2");
}

TEST(GetPassword, PromptWithoutTerminalAnswersEmptyAtOnce) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child calls _exit so the forked copy never runs the test framework's exit handlers. If the
  // prompt hangs, alarm ends the child by signal, and WIFEXITED is then false.
  if (pid == 0) {
    setsid();  // no controlling terminal from here on
    alarm(10);
    _exit(tty_password_prompt("Password for u@h: ").empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the prompt hung";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An interrupt gives up the password question, whether it comes while the
// prompt waits for typing or just before (its handler ran, no EINTR is
// left for the wait).
TEST(GetPassword, InterruptGivesUpThePrompt) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "just before the wait" : "during the wait");
    // A pseudo-terminal pair: the child takes the slave side as its terminal, and the parent reads
    // the prompt from the master side.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setsid();
      // The first terminal a session leader opens is its controlling one.
      if (::open(terminal.c_str(), O_RDWR) < 0) _exit(2);
      alarm(20);  // a prompt that missed the interrupt waits for ever
      Tidewell tw(parse_opts({}));
      // The handlers are in place before the interrupt. In the "before" case it arrives here, so
      // the prompt has to notice the flag already set, with no EINTR left to wake the wait.
      tw.install_signals();
      if (before) std::raise(SIGINT);
      _exit(tty_password_prompt("Password for u@h: ").empty() ? 0 : 1);
    }
    if (!before) {
      // The prompt is out: the question waits, or is about to.
      std::string shown;
      char buf[64];
      // Reading until the prompt appears means the child is waiting, or about to wait, when SIGINT
      // is sent; a failed read stops the loop.
      while (shown.find("Password for u@h: ") == std::string::npos) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
      }
      kill(pid, SIGINT);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(master);
    // Exit status 0 means the prompt gave back an empty answer.
    ASSERT_TRUE(WIFEXITED(status)) << "the prompt waited for typing";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(MakeConn, SettingsFromOptions) {
  // Each row names what differs from a plain connection of side 1.
  struct Case {
    std::vector<std::string> args;
    int side = 1;
    // The defaults of a plain side-1 connection are no host, port 143, a 120 s timeout, LOGIN, and
    // debugssl and sslcheck both on.
    std::string host = "";
    int port = 143;
    bool ssl_on = false, starttls = false;
    double timeout = 120;
    bool debug_imap = false;
    std::string authmech = "LOGIN";
    bool proxyauth = false, debugssl = true, compress = false, sslcheck = true;
  };
  const Case cases[] = {
      {.args = {"--host1", " mail/ex ample.org "}, .side = 1, .host = "mailexample.org"},
      {.args = {"--ssl1"}, .side = 1, .port = 993, .ssl_on = true},
      {.args = {"--tls1"}, .side = 1, .starttls = true},
      {.args = {"--nossl1"}, .side = 1},
      {.args = {"--ssl1", "--port1", "1993"}, .side = 1, .port = 1993, .ssl_on = true},
      {.args = {"--ssl2"}, .side = 1},
      {.args = {"--timeout", "30"}, .side = 1, .timeout = 30},
      {.args = {"--timeout", "30", "--timeout1", "5"}, .side = 1, .timeout = 5},
      {.args = {"--timeout", "30", "--timeout1", "5"}, .side = 2, .timeout = 30},
      {.args = {"--authmech2", ""}, .side = 2},
      {.args = {"--authmech2", "cram-md5"}, .side = 2, .authmech = "CRAM-MD5"},
      {.args = {"--debugimap"}, .side = 2, .debug_imap = true},
      {.args = {"--debugimap2"}, .side = 1},
      {.args = {"--debugimap2"}, .side = 2, .debug_imap = true},
      {.args = {"--proxyauth1"}, .side = 1, .proxyauth = true},
      {.args = {"--debugssl", "0"}, .side = 1, .debugssl = false},
      {.args = {"--debugssl", "2"}, .side = 1},
      {.args = {"--compress"}, .side = 1, .compress = true},
      {.args = {"--compress2"}, .side = 1},
      {.args = {"--compress2"}, .side = 2, .compress = true},
      {.args = {"--nosslcheck2"}, .side = 2, .sslcheck = false},
      {.args = {"--nosslcheck2"}, .side = 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Both passwords are given, so building either side must never prompt; the hook below fails
    // the test if it is called.
    for (const char* p : {"--password1", "p1", "--password2", "p2"}) args.push_back(p);
    args.insert(args.end(), {"--user2", "bob", "--authuser2", "admin"});
    Tidewell tw(parse_opts(args));
    tw.ask_password = [](const std::string&) -> std::string {
      ADD_FAILURE() << "unexpected prompt";
      return "";
    };
    auto conn = tw._make_conn(c.side);
    std::string label = joined(c.args) + " side " + std::to_string(c.side);
    EXPECT_EQ(conn->host, c.host) << label;
    EXPECT_EQ(conn->port, c.port) << label;
    EXPECT_EQ(conn->ssl_on, c.ssl_on) << label;
    EXPECT_EQ(conn->starttls, c.starttls) << label;
    EXPECT_EQ(conn->timeout, c.timeout) << label;
    EXPECT_EQ(conn->debug_imap, c.debug_imap) << label;
    EXPECT_EQ(conn->authmech, c.authmech) << label;
    EXPECT_EQ(conn->proxyauth, c.proxyauth) << label;
    EXPECT_EQ(conn->debugssl, c.debugssl) << label;
    EXPECT_EQ(conn->compress, c.compress) << label;
    EXPECT_EQ(conn->sslcheck, c.sslcheck) << label;
    EXPECT_EQ(conn->side, "Host" + std::to_string(c.side)) << label;
    EXPECT_EQ(conn->password, c.side == 1 ? "p1" : "p2") << label;
    // Only side 2 got a user and an authuser, so side 1's stay empty.
    EXPECT_EQ(conn->user, c.side == 1 ? std::nullopt : std::optional<std::string>("bob")) << label;
    EXPECT_EQ(conn->authuser, c.side == 1 ? std::nullopt : std::optional<std::string>("admin")) << label;
    EXPECT_FALSE(conn->imap) << "built unconnected";
  }
}

TEST(Signals, HandlersOnlyFlagAndTheLineComesWithTheNextRecord) {
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    {
      LogCapture log;
      Tidewell tw(parse_opts({}));
      // The handler only sets _abort_requested: nothing is logged at the moment of the signal. The
      // notice comes out with the next record, after a blank record.
      tw.install_signals();
      std::raise(sig);
      EXPECT_TRUE(tw._abort_requested.load()) << name;
      EXPECT_TRUE(log.lines.empty()) << name;
      tw.pr("next");
      tw.pr("after");
      // The line feed before the line is a blank record of its own.
      EXPECT_EQ(log.lines, (std::vector<std::string>{"", "Received " + name + " \u2013 aborting.", "next", "after"}));
    }
    // A null new action only reads the current handler. After the run is gone, it must be back to
    // the default.
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << name << ": handler left behind";
  }
}

// A signal at any moment of the end: when the run says "aborting", its
// status is the signal's, and the status line tells the status returned.
TEST(Signals, AcknowledgedDuringTheEndMeansStatusSix) {
  struct Case {
    const char* what;
    std::string at;  // the signal comes as this line is written
    bool acknowledged;
  };
  const Case cases[] = {
      {"during the statistics", "Detected 0 errors", true},
      {"at a statistics line", "Message rate", true},
      {"as the status line is written", "Exiting with return value 0 (EX_OK: successful termination) 0/50 nb_errors/max_errors", false},
      {"as the pid file goes", "Removing pidfile ", false},
  };
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    for (const Case& c : cases) {
      SCOPED_TRACE(name + " " + c.what);
      std::string dir = testing::make_temp_dir();
      LogCapture log;
      bool raised = false;
      // The output raises the signal once, synchronously, as the first line with the chosen prefix
      // is written; `raised` keeps later matching lines from raising it again.
      logger().add_output([&](std::string_view line) {
        if (!raised && line.rfind(c.at, 0) == 0) {
          raised = true;
          std::raise(sig);
        }
      });
      Tidewell tw(parse_opts({}));
      tw.pidfile = dir + "/run.pid";
      // The pid file and log file exist, so the end runs its full course, including the pid file's
      // removal.
      std::ofstream(*tw.pidfile) << "123\n";
      tw.logfile = dir + "/log.txt";
      tw.install_signals();
      int status = -1;
      try {
        tw.do_and_print_stats();
        tw.exit_clean(EX_OK);
      } catch (const RunExit& e) {
        status = e.status;
      }
      EXPECT_TRUE(raised);
      const bool said = log.has("Received " + name + " \u2013 aborting.");
      EXPECT_EQ(said, c.acknowledged) << ::testing::PrintToString(log.lines);
      EXPECT_EQ(status, c.acknowledged ? EXIT_BY_SIGNAL : EX_OK) << ::testing::PrintToString(log.lines);
      // Whichever way it ends, the status line names the status actually thrown.
      EXPECT_TRUE(log.has_prefix("Exiting with return value " + std::to_string(status) + " "))
          << ::testing::PrintToString(log.lines);
    }
  }
}

}  // namespace
}  // namespace tidewell
