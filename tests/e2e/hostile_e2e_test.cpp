// test-label: e2e
// Whole runs of the built program under conditions a careful administrator
// tries: signals in the middle of a copy or of a wait on a silent server.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/dovecot.hpp"
#include "support/fake_imap_server.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"

namespace tidewell::testing {
namespace {

std::string message(int i) {
  const std::string id = "m" + std::to_string(i);
  return "From: sender@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@example.org>\r\n\r\nbody of " + id + "\r\n";
}

ProcessOptions private_home() {
  ProcessOptions opts;
  std::string home = make_temp_dir("tw-hostile");
  opts.set_env["HOME"] = home;
  opts.cwd = home;
  opts.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};
  return opts;
}

// A signal in the middle of a copy: the run stops early and says so, with a
// status that no scheduler takes for a finished copy. One message a second
// keeps the copy going for half a minute, far past the signal.
TEST(SignalE2E, SignalMidCopyEndsWithSignalStatusAndProgressLine) {
  auto s = slash_server();
  ASSERT_TRUE(s);
  UserLease a = lease_spare_user(*s), b = lease_spare_user(*s);
  const int total = 30;
  for (int i = 0; i < total; ++i) seed_message(*s, a.user(), "INBOX", message(i));

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    reset_user(*s, b.user());
    std::vector<std::string> argv{tidewell_bin()};
    for (const auto& w : side_args(1, {&*s, a.user()})) argv.push_back(w);
    for (const auto& w : side_args(2, {&*s, b.user()})) argv.push_back(w);
    for (const char* w : {"--nolog", "--folder", "INBOX", "--maxmessagespersecond", "1"}) argv.push_back(w);
    RunningProcess p(argv, private_home());
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.wait_for_output("msgs/s", 60)) << p.out();
    p.signal(sig);
    ProcessResult r = p.finish(30);
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_NE(r.out.find("Received " + name + " \u2013 aborting."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stopped by " + name + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" of " + std::to_string(total) + " messages considered, "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Exiting with return value 0"), std::string::npos) << r.out;
    EXPECT_LT(list_messages(*s, b.user(), "INBOX").size(), static_cast<std::size_t>(total));
  }
}

// A server that goes silent while the login awaits its answer: a terminate
// signal ends the run long before its time-out. The run closes the
// connection while the server still waits in silence: the server's own
// limit (ten seconds) would end the wait as a failure.
TEST(SignalE2E, SignalEndsRunWaitingOnSilentServer) {
  Gate login_sent;
  Script silent;
  silent.greet("* OK [CAPABILITY IMAP4rev1] ready").expect("{tag} LOGIN {*}").open(login_sent).wait_close();
  FakeImapServer server(silent);
  std::vector<std::string> argv{tidewell_bin(), "--host1", "127.0.0.1", "--port1", std::to_string(server.port()),
                                "--user1", "alice", "--password1", "pw", "--host2", "127.0.0.1", "--port2",
                                std::to_string(server.port()), "--user2", "bob", "--password2", "pw", "--nolog",
                                "--timeout", "120"};
  RunningProcess p(argv, private_home());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(login_sent.wait(std::chrono::seconds(60))) << p.out();
  p.signal(SIGTERM);
  ProcessResult r = p.finish(60);
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_NE(r.out.find("Stopped by SIGTERM: 0 of 0 messages considered, 0 copied"), std::string::npos) << r.out;
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(server.failures(), std::vector<std::string>{}) << r.out;
}

// Every local user can read a process's arguments: once parsed, the
// passwords there are overwritten for the rest of the run.
TEST(LocalFilesE2E, PasswordsAreGoneFromTheArgumentsOfARunningEngine) {
  Script silent;
  silent.greet("* OK [CAPABILITY IMAP4rev1] ready").expect("{tag} LOGIN {*}").wait_close();
  FakeImapServer server(silent);
  const std::string pw1 = "s3cretONE", pw2 = "s3cretTWO";
  std::vector<std::string> argv{tidewell_bin(), "--host1", "127.0.0.1", "--port1", std::to_string(server.port()),
                                "--user1", "alice", "--password1", pw1, "--host2", "127.0.0.1", "--user2", "bob",
                                "--password2=" + pw2, "--nolog", "--timeout", "30"};
  RunningProcess p(argv, private_home());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait_for_output("connecting on host1", 20)) << p.out();
  std::optional<std::string> cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
  p.signal(SIGTERM);
  p.finish(30);
  ASSERT_TRUE(cmdline);
  EXPECT_EQ(cmdline->find(pw1), std::string::npos) << *cmdline;
  EXPECT_EQ(cmdline->find(pw2), std::string::npos) << *cmdline;
  // Only the values: the options and the other words are still there.
  EXPECT_NE(cmdline->find(std::string("--password1\0xxxxxxxxx\0", 22)), std::string::npos) << *cmdline;
  EXPECT_NE(cmdline->find("--password2=xxxxxxxxx"), std::string::npos) << *cmdline;
  EXPECT_NE(cmdline->find("alice"), std::string::npos) << *cmdline;
}

// A hostile server lists a folder whose name holds a line break, a forged
// progress line and a terminal control sequence: the output shows them as
// text, on the line of the name.
TEST(HostileServerE2E, FolderNameCannotForgeALineOrReachTheTerminal) {
  const std::string evil = "Evil\r\nETA: fake line]\x1b[2J";
  Script host1;
  host1.greet("* OK [CAPABILITY IMAP4rev1] ready")
      .on("{tag} LOGIN alice {*}", {"{tag} OK logged in"})
      .expect("{tag} LIST \"\" *")
      .send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" {" + std::to_string(evil.size()) + "}\r\n" + evil +
            "\r\n{tag} OK done\r\n")
      .on("{tag} LIST \"\" %", {"* LIST () \"/\" INBOX", "{tag} OK done"})
      .on("{tag} SELECT {*}", {"{tag} NO not today"})
      .on("{tag} SELECT {*}", {"{tag} NO not today"})
      .on("{tag} NOOP", {"{tag} OK"})
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
  FakeImapServer server(host1);
  ProcessResult r = run_process({tidewell_bin(), "--justfoldersizes", "--host1", "127.0.0.1", "--port1",
                                 std::to_string(server.port()), "--user1", "alice", "--password1", "pw", "--nolog"},
                                private_home());
  EXPECT_EQ(r.out.find("\nETA:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[Evil\\r\\nETA: fake line]\\x1b[2J]"), std::string::npos) << r.out;
}

// Another local user plants links where the run writes its pid file and
// its log file: the run neither truncates nor appends to their targets.
TEST(LocalFilesE2E, PidFileAndLogFileLinksAreNotFollowed) {
  ProcessOptions opts = private_home();
  const std::string home = opts.set_env["HOME"];
  const std::string victim = home + "/victim";
  { std::ofstream(victim) << "precious\n"; }
  std::filesystem::create_directories(home + "/tmp");
  std::filesystem::create_symlink(victim, home + "/tmp/tidewell.pid");
  std::filesystem::create_symlink(victim, home + "/run.txt");
  // Nobody listens there: the run ends at its first connection.
  int closed_port = 0;
  {
    Script nothing;
    nothing.drop();
    FakeImapServer gone(nothing);
    closed_port = gone.port();
  }
  ProcessResult r = run_process({tidewell_bin(), "--justconnect", "--host1", "127.0.0.1", "--port1",
                                 std::to_string(closed_port), "--logfile", "run.txt"},
                                opts);
  EXPECT_EQ(r.status, 101) << r.out << r.err;
  EXPECT_EQ(read_file(victim).value_or(""), "precious\n");
  EXPECT_NE(r.out.find("Cannot open log file run.txt: "), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home + "/tmp/tidewell.pid")));
}

}  // namespace
}  // namespace tidewell::testing
