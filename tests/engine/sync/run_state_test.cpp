// The run's own services: error counting and its limit, the orderly end,
// output lines, passwords, connection settings and signals.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/run/logging.hpp"
#include "engine/cli/option_parser.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/process.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

SyncOptions parse_opts(const std::vector<std::string>& args) {
  ParseResult r = build_parser().parse(args);
  EXPECT_EQ(r.kind, ParseResult::Kind::Ok) << r.text;
  return post_process_args(r.options);
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += a + " ";
  return s;
}

using testing::LogCapture;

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
  for (std::string max : {"1", "0", "-1"}) {
    LogCapture log;
    Tidewell tw(parse_opts({"--errorsmax", max}));
    int status = -1;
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
    EXPECT_EQ(log.has("Host1 Nb folders: " + std::string(23, ' ') + "0 folders"), c.printed);
    EXPECT_TRUE(log.has("++++ Statistics"));
    if (c.printed) {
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
    expected.push_back("Removing pidfile " + pid);
    if (c.with_logfile) expected.push_back("Log file is " + dir + "/log.txt");
    EXPECT_EQ(log.lines, expected) << c.status;

    // Ending again while the end is under way adds nothing.
    log.lines.clear();
    try {
      tw.exit_clean(7, "again");
    } catch (const RunExit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 7);
    EXPECT_TRUE(log.lines.empty());
  }
}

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
    int side;
    const char* env1;  // nullptr: unset
    const char* env2;
    std::string expected;
    std::string prompt;  // "" = no prompt expected
  };
  const Case cases[] = {
      {{"--password1", "opt"}, 1, "env", nullptr, "opt", ""},
      {{"--password1", ""}, 1, "env", nullptr, "env", ""},
      {{"--passfile1", passfile}, 1, "env", nullptr, "env", ""},
      {{"--passfile1", passfile}, 1, nullptr, nullptr, "from-file", ""},
      {{"--passfile1", passfile}, 1, "", nullptr, "from-file", ""},
      {{"--passfile1", dir + "/missing", "--user1", "u", "--host1", "h /x"}, 1, nullptr, nullptr, "typed",
       "Password for u@h /x: "},
      {{}, 2, "env1", nullptr, "typed", "Password for @: "},
      {{}, 2, "env1", "env2", "env2", ""},
      {{"--password2", "two", "--password1", "one"}, 2, nullptr, nullptr, "two", ""},
      {{"--authmech1", "xoauth2"}, 1, nullptr, nullptr, "", ""},
      {{"--oauthaccesstoken2", "tokfile"}, 2, nullptr, nullptr, "", ""},
      {{"--oauthrefreshcmd1", "cmd"}, 1, nullptr, nullptr, "", ""},
      {{"--oauthdirect1", "tok"}, 1, "env", nullptr, "env", ""},
      {{"--authmech1", "LOGIN"}, 1, nullptr, nullptr, "typed", "Password for @: "},
  };
  for (const auto& c : cases) {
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
    EXPECT_EQ(tw.get_password(c.side), c.expected) << joined(c.args);
    std::vector<std::string> want;
    if (!c.prompt.empty()) want.push_back(c.prompt);
    EXPECT_EQ(prompts, want) << joined(c.args);
  }
  unsetenv("TIDEWELL_PASSWORD1");
  unsetenv("TIDEWELL_PASSWORD2");
}

TEST(GetPassword, PromptWithoutTerminalAnswersEmptyAtOnce) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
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

TEST(MakeConn, SettingsFromOptions) {
  struct Case {
    std::vector<std::string> args;
    int side;
    std::string host;
    int port;
    bool ssl_on, starttls;
    double timeout;
    bool debug_imap;
    std::string authmech;
    bool proxyauth, debugssl, compress, sslcheck;
  };
  const Case cases[] = {
      {{"--host1", " mail/ex ample.org "}, 1, "mailexample.org", 143, false, false, 120, false, "LOGIN", false, true, false, true},
      {{"--ssl1"}, 1, "", 993, true, false, 120, false, "LOGIN", false, true, false, true},
      {{"--tls1"}, 1, "", 143, false, true, 120, false, "LOGIN", false, true, false, true},
      {{"--nossl1"}, 1, "", 143, false, false, 120, false, "LOGIN", false, true, false, true},
      {{"--ssl1", "--port1", "1993"}, 1, "", 1993, true, false, 120, false, "LOGIN", false, true, false, true},
      {{"--ssl2"}, 1, "", 143, false, false, 120, false, "LOGIN", false, true, false, true},
      {{"--timeout", "30"}, 1, "", 143, false, false, 30, false, "LOGIN", false, true, false, true},
      {{"--timeout", "30", "--timeout1", "5"}, 1, "", 143, false, false, 5, false, "LOGIN", false, true, false, true},
      {{"--timeout", "30", "--timeout1", "5"}, 2, "", 143, false, false, 30, false, "LOGIN", false, true, false, true},
      {{"--authmech2", ""}, 2, "", 143, false, false, 120, false, "LOGIN", false, true, false, true},
      {{"--authmech2", "cram-md5"}, 2, "", 143, false, false, 120, false, "CRAM-MD5", false, true, false, true},
      {{"--debugimap"}, 2, "", 143, false, false, 120, true, "LOGIN", false, true, false, true},
      {{"--debugimap2"}, 1, "", 143, false, false, 120, false, "LOGIN", false, true, false, true},
      {{"--debugimap2"}, 2, "", 143, false, false, 120, true, "LOGIN", false, true, false, true},
      {{"--proxyauth1"}, 1, "", 143, false, false, 120, false, "LOGIN", true, true, false, true},
      {{"--debugssl", "0"}, 1, "", 143, false, false, 120, false, "LOGIN", false, false, false, true},
      {{"--debugssl", "2"}, 1, "", 143, false, false, 120, false, "LOGIN", false, true, false, true},
      {{"--compress"}, 1, "", 143, false, false, 120, false, "LOGIN", false, true, true, true},
      {{"--compress2"}, 1, "", 143, false, false, 120, false, "LOGIN", false, true, false, true},
      {{"--compress2"}, 2, "", 143, false, false, 120, false, "LOGIN", false, true, true, true},
      {{"--nosslcheck2"}, 2, "", 143, false, false, 120, false, "LOGIN", false, true, false, false},
      {{"--nosslcheck2"}, 1, "", 143, false, false, 120, false, "LOGIN", false, true, false, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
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
      tw.install_signals();
      std::raise(sig);
      EXPECT_TRUE(tw._abort_requested.load()) << name;
      EXPECT_TRUE(log.lines.empty()) << name;
      tw.pr("next");
      tw.pr("after");
      // The line feed before the line is a blank record of its own.
      EXPECT_EQ(log.lines, (std::vector<std::string>{"", "Received " + name + " \u2013 aborting.", "next", "after"}));
    }
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << name << ": handler left behind";
  }
}

}  // namespace
}  // namespace tidewell
