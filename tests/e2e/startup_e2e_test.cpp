// test-label: e2e
// Whole runs of the built program up to the logins against the local
// Dovecot: statuses, banner, masked command line, log file, pid file and the
// report message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "util/regex.hpp"
#include "support/dovecot.hpp"
#include "support/eventually.hpp"
#include "support/fake_imap_server.hpp"
#include "support/process.hpp"
#include "support/two_servers.hpp"

namespace tidewell {
namespace {

namespace fs = std::filesystem;
using testing::ImapServerInfo;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::has_line;
using testing::lines_of;
using Lines = std::vector<std::string>;

// A loopback listener: `greets` false accepts connections (in the kernel's
// backlog) and never says anything; closed() gives a port nobody listens on.
class Listener {
 public:
  // Binds port 0 on loopback (sin_port stays 0 in the value-initialised address), so the kernel
  // picks a free port. bind does not report which one, so getsockname reads it back into `a` in
  // network byte order, and ntohs turns it into the number runs are given.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port. From then on a connect to it is refused, because nothing
  // listens there.
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // The temporary Listener is destroyed at the end of this expression, which closes its socket.
  // The returned number is a port that was free a moment ago and now has no listener, so a run
  // pointed at it fails to connect instead of hanging.
  static int closed() { return Listener().port(); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Two accounts of the slash server; runs end within a minute.
class StartupE2E : public testing::TwoServerE2E {
 protected:
  // The base SetUp must pass first, because slash_ and dir_ come from it. Two leases give each
  // side its own account, and options(60) bounds every run in this fixture at the minute stated
  // above.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TwoServerE2E::SetUp());
    server = slash_;
    lease1.emplace(testing::lease_spare_user(server));
    lease2.emplace(testing::lease_spare_user(server));
    home = dir_;
    opts = options(60);
  }

  // These dereference the optionals filled in SetUp, so they are valid only once SetUp has
  // emplaced both leases.
  std::string u1() const { return lease1->user(); }
  std::string u2() const { return lease2->user(); }
  std::string port() const { return std::to_string(server.port); }

  // A port_no of 0 means the slash server's own port. Any other number, such as
  // Listener::closed(), sends this side elsewhere while keeping the real host name, user and given
  // password.
  Lines host1(const std::string& password, int port_no = 0) const {
    return {"--host1", server.host, "--port1", port_no ? std::to_string(port_no) : port(), "--user1", u1(),
            "--password1", password};
  }
  Lines host2(const std::string& password, int port_no = 0) const {
    return {"--host2", server.host, "--port2", port_no ? std::to_string(port_no) : port(), "--user2", u2(),
            "--password2", password};
  }

  // Joins the argument groups in order after the binary path. For example, {{"--justlogin"},
  // host1(pw)} becomes tidewell --justlogin --host1 H --port1 P --user1 U --password1 pw. Every
  // run shares opts, so all runs use the same home directory.
  ProcessResult run(const std::vector<Lines>& parts) const {
    Lines argv{testing::tidewell_bin()};
    for (const auto& p : parts) argv.insert(argv.end(), p.begin(), p.end());
    return testing::run_process(argv, opts);
  }

  // The pid file is expected in tmp under the run's home; most tests check that it is gone once a
  // run ends.
  std::string pid_path() const { return home + "/tmp/tidewell.pid"; }

  ImapServerInfo server;
  // Optional because a lease can only be taken in SetUp, once the base fixture has the server
  // ready.
  std::optional<testing::UserLease> lease1, lease2;
  std::string home;
  ProcessOptions opts;
};

// Each case maps one command line to its exit status, lines that must appear, and lines that must
// not. An absent line shows where the run stopped: --justconnect with a wrong password exits 0
// because it never tries to log in.
TEST_F(StartupE2E, StatusesOfConnectAndLogin) {
  const std::string h = server.host;
  const std::string good1 = lease1->password(), good2 = lease2->password();
  // Computed once and shared by every unreachable-host case.
  const int closed = Listener::closed();
  struct Case {
    std::string name;
    std::vector<Lines> parts;
    int status;
    Lines present;
    Lines absent;
  };
  const std::string conn_fail1 = "Host1 failure: can not open imap connection on host1 [" + h + "] with user [" + u1() + "]";
  const std::string conn_fail2 = "Host2 failure: can not open imap connection on host2 [" + h + "] with user [" + u2() + "]";
  const std::string exit0 = "Exiting with return value 0 (EX_OK: successful termination) 0/50 nb_errors/max_errors";
  const Case cases[] = {
      {"justconnect with a wrong password",
       {{"--justconnect"}, host1("wrong")},
       0,
       {"Host1: connected to [" + h + "]", "Exiting because of --justconnect", exit0},
       {"Host1: state Authenticated"}},
      {"justconnect both",
       {{"--justconnect"}, host1(good1), host2(good2)},
       0,
       {"Host1: connected to [" + h + "]", "Host2: connected to [" + h + "]", exit0},
       {}},
      {"justconnect host2 unreachable",
       {{"--justconnect"}, host1(good1), host2(good2, closed)},
       102,
       {conn_fail2, "Exiting with return value 102 (EXIT_CONNECTION_FAILURE_HOST2) 1/50 nb_errors/max_errors"},
       {"Host2: connected to [" + h + "]"}},
      {"justlogin both",
       {{"--justlogin"}, host1(good1), host2(good2)},
       0,
       {"Host1: state Authenticated", "Host2: state Authenticated", "Exiting because of --justlogin", exit0},
       {}},
      {"justlogin host1 only", {{"--justlogin"}, host1(good1)}, 0, {"Host1: state Authenticated", exit0}, {}},
      {"wrong password on host1",
       {{"--justlogin"}, host1("wrong"), host2(good2)},
       161,
       {"Host1 failure: Error login on [" + h + "] with user [" + u1() + "]",
        "Exiting with return value 161 (EXIT_AUTHENTICATION_FAILURE_USER1) 1/50 nb_errors/max_errors"},
       {"Host1: state Authenticated"}},
      {"wrong password on host2",
       {{"--justlogin"}, host1(good1), host2("wrong")},
       162,
       {"Host1: state Authenticated", "Host2 failure: Error login on [" + h + "] with user [" + u2() + "]",
        "Exiting with return value 162 (EXIT_AUTHENTICATION_FAILURE_USER2) 1/50 nb_errors/max_errors"},
       {"Host2: state Authenticated"}},
      {"host1 unreachable",
       {{"--justlogin"}, host1(good1, closed), host2(good2)},
       101,
       {conn_fail1, "Exiting with return value 101 (EXIT_CONNECTION_FAILURE_HOST1) 1/50 nb_errors/max_errors"},
       {}},
      {"host2 unreachable",
       {{"--justlogin"}, host1(good1), host2(good2, closed)},
       102,
       {"Host1: state Authenticated", conn_fail2},
       {}},
      {"error limit at the first error",
       {{"--justlogin", "--errorsmax", "1"}, host1(good1, closed), host2(good2)},
       112,
       {conn_fail1, "Maximum number of errors 1 reached. Exiting.", "Folders sizes after the synchronization.",
        "++++ Statistics", "Detected 1 errors",
        "Exiting with return value 112 (EXIT_WITH_ERRORS_MAX) 1/1 nb_errors/max_errors"},
       {}},
  };
  // Whatever the status, each run must leave no pid file behind and must not print the marker text
  // checked below.
  for (const auto& c : cases) {
    ProcessResult r = run(c.parts);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    for (const auto& l : c.present) EXPECT_TRUE(has_line(r.out, l)) << c.name << ": missing " << l << "\n" << r.out;
    for (const auto& l : c.absent) EXPECT_FALSE(has_line(r.out, l)) << c.name << ": unexpected " << l;
    EXPECT_FALSE(fs::exists(pid_path())) << c.name;
    EXPECT_EQ(r.out.find("secret-"), std::string::npos) << c.name << ": a password reached the output";
  }
}

// Mixes the separate form (--port1 P) with the joined form (--port2=P, --password2=pw), so masking
// is checked on both. Even with --showpasswords on the line, the expected Command line shows
// MASKED, and neither password may appear anywhere in the output.
TEST_F(StartupE2E, BannerMaskedCommandAndLogFile) {
  const std::string pw1 = lease1->password(), pw2 = lease2->password();
  ProcessResult r = run({{"--justlogin", "--host1", server.host, "--port1", port(), "--user1", u1(), "--password1",
                          pw1, "--host2", server.host, "--port2=" + port(), "--user2", u2(), "--password2=" + pw2,
                          "--showpasswords"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Lines lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 4u);
  // The zeroed buffer and the size-1 length keep the host name NUL-terminated even if gethostname
  // truncates it.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(lines[0], std::string("Corvane-tidewell version 1.0 on ") + host + " (Linux)");
  EXPECT_EQ(lines[1], "Command: " + testing::tidewell_bin() + " --justlogin --host1 " + server.host + " --port1 " +
                          port() + " --user1 " + u1() + " --password1 MASKED --host2 " + server.host + " --port2=" +
                          port() + " --user2 " + u2() + " --password2=MASKED --showpasswords");
  // Matches a weekday name, a two-digit day, a month name, an ISO date and a time, for example
  // "Transfer started at Monday 03 March 2025-03-03 10:11:12".
  auto started = util::Regex::compile(R"(^Transfer started at [A-Z][a-z]+day \d\d [A-Z][a-z]+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");
  EXPECT_TRUE(started->found(lines[2])) << lines[2];

  // One log file, named by the start time and both users, holding exactly
  // what went to standard output.
  Lines names;
  // Exactly one file may be in LOG_tidewell under home. Its name carries the start time down to
  // milliseconds, then user1 and user2.
  for (const auto& e : fs::directory_iterator(home + "/LOG_tidewell")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  auto name_re = util::Regex::compile(R"(^\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d_\d{3}_)" + u1() + "_" + u2() + R"(\.txt$)");
  EXPECT_TRUE(name_re->found(names[0])) << names[0];
  // The file equals standard output byte for byte, and the last output line names that file, so
  // that closing line goes to both.
  EXPECT_EQ(testing::read_file(home + "/LOG_tidewell/" + names[0]), r.out);
  EXPECT_EQ(lines.back(), "Log file is LOG_tidewell/" + names[0]);
  EXPECT_TRUE(has_line(r.out, "Removing pidfile " + pid_path()));
  EXPECT_FALSE(fs::exists(pid_path()));
  EXPECT_EQ(r.out.find(pw1), std::string::npos);
  EXPECT_EQ(r.out.find(pw2), std::string::npos);
}

// Each '/', space and '*' in the user name becomes '_' in the file name. "dept/a b*c" turns into
// "dept_a_b_c", and with no --user2 the second user part is empty, leaving "dept_a_b_c_.txt".
TEST_F(StartupE2E, UserNamesAreCleanedInTheLogFileNameOnly) {
  ProcessResult r = run({{"--justconnect", "--host1", server.host, "--port1", port(), "--user1", "dept/a b*c",
                          "--password1", "x", "--logdir", "logs"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Lines names;
  for (const auto& e : fs::directory_iterator(home + "/logs")) names.push_back(e.path().filename());
  ASSERT_EQ(names.size(), 1u);
  auto name_re = util::Regex::compile(R"(^\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d_\d{3}_dept_a_b_c_\.txt$)");
  EXPECT_TRUE(name_re->found(names[0])) << names[0];
  // The Command line still shows the user name exactly as typed.
  EXPECT_NE(r.out.find("--user1 dept/a b*c"), std::string::npos);
}

TEST_F(StartupE2E, PidFileWhileRunningThenRemoved) {
  struct Case {
    Lines extra;
    bool with_log;
  };
  // The second case passes --nolog together with --logfile x.txt. The pid file must then hold only
  // the pid, and x.txt must never be created.
  const Case cases[] = {{{}, true}, {{"--nolog", "--logfile", "x.txt"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_log ? "with a log file" : "--nolog");
    // A file left by an earlier case whose engine was killed is not this one's.
    fs::remove(pid_path());
    // Accepts, never greets: the run waits until the interrupt, which it
    // gets long before its time-out.
    Listener silent;
    // The 120-second time-out is longer than the test ever waits, so only the SIGINT ends this
    // run.
    Lines argv{testing::tidewell_bin(), "--justconnect", "--host1", "127.0.0.1", "--port1",
               std::to_string(silent.port()), "--timeout1", "120"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    testing::RunningProcess engine(argv, opts);
    ASSERT_TRUE(engine.started());
    const std::string pid = std::to_string(engine.pid());
    // The file names this engine: the process the test started, not yet
    // reaped, so no other process can hold its pid.
    std::optional<std::string> content;
    // rfind with position 0 is a prefix test: the content must begin with this engine's pid and a
    // newline.
    auto names_engine = [&] { return content && content->rfind(pid + "\n", 0) == 0; };
    // Keeps reading the pid file until it names this engine or the engine has already exited. The
    // second condition ends the wait at once for a run that stopped early; the assertion below
    // then reports what was read.
    testing::eventually([&] {
      content = testing::read_file(pid_path());
      return names_engine() || engine.ended();
    });
    ASSERT_TRUE(names_engine()) << "no pid file of engine " << pid << " during its run: "
                                << content.value_or("(none)") << "\n" << engine.finish(10).out;
    // With logging on, the second line of the pid file is the log path relative to home, and that
    // file must already exist while the run is live.
    if (c.with_log) {
      Lines pid_lines = lines_of(*content);
      ASSERT_EQ(pid_lines.size(), 2u) << *content;
      EXPECT_EQ(pid_lines[1].rfind("LOG_tidewell/", 0), 0u) << *content;
      EXPECT_TRUE(fs::exists(home + "/" + pid_lines[1]));
    } else {
      EXPECT_EQ(*content, pid + "\n");
    }
    // An interrupt asks the run to stop: it still ends through its own
    // end steps (pid file removed), with the status of a stopped run.
    engine.signal(SIGINT);
    ProcessResult r = engine.finish(60);
    // 6 is the status of a run stopped by an interrupt.
    EXPECT_EQ(r.status, 6) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "Received SIGINT \u2013 aborting.")) << r.out;
    EXPECT_FALSE(fs::exists(pid_path()));
    EXPECT_EQ(fs::exists(home + "/x.txt"), false);
  }
}

// Each case sets the side whose server is faked, whether that server resets the connection after
// LOGIN or goes silent until closed, and the expected status. For example, side 2 with a reset
// gives 102.
TEST_F(StartupE2E, LoginCutShortIsThatSidesConnectionFailure) {
  struct Case {
    int side;
    bool reset;  // else the server goes silent after LOGIN
    int status;
  };
  for (const Case c : {Case{1, false, 101}, Case{2, true, 102}, Case{2, false, 102}}) {
    testing::Script s;
    // The script greets, then takes any LOGIN line before cutting the connection or waiting for
    // the client to close it.
    s.greet().expect("{tag} LOGIN {*}");
    if (c.reset) s.reset();
    else s.wait_close();
    testing::FakeImapServer fake(s);
    const std::string side = std::to_string(c.side);
    // --timeout set to 1 lets a run against the silent fake give up after one second instead of
    // the default.
    Lines fake_side = {"--host" + side, "127.0.0.1", "--port" + side, std::to_string(fake.port()), "--user" + side,
                       "u", "--password" + side, "p", "--timeout" + side, "1"};
    // The fake takes the side under test, while the other side logs in to the real server with its
    // good password. Any failure status can then only come from the fake side.
    ProcessResult r = c.side == 1 ? run({{"--justlogin"}, fake_side, host2(lease2->password())})
                                  : run({{"--justlogin"}, host1(lease1->password()), fake_side});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has_line(r.out, "Host" + side + " failure: can not open imap connection on host" + side +
                                    " [127.0.0.1] with user [u]"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "Exiting with return value " + std::to_string(c.status) +
                                    " (EXIT_CONNECTION_FAILURE_HOST" + side + ") 1/50 nb_errors/max_errors"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "Removing pidfile " + pid_path())) << r.out;
    EXPECT_FALSE(fs::exists(pid_path()));
    // Lets the fake finish its script before the next case starts a new one.
    fake.wait();
  }
}

// Message size worked through: "Subject: s\r\n\r\n" is 14 bytes plus 86 'a's, which gives the 100
// shown as Size and Biggest. --sep1 "/" and --prefix1 "" are passed, yet the expected line shows
// separator "." and prefix "INBOX.".
TEST_F(StartupE2E, FolderSizesWithoutHost2UseDetectedSeparatorAndGuessedPrefix) {
  auto dot = testing::dot_server();
  ASSERT_TRUE(dot);
  testing::UserLease user = testing::lease_spare_user(*dot);
  testing::seed_message(*dot, user.user(), "INBOX.Work", "Subject: s\r\n\r\n" + std::string(86, 'a'));
  ProcessResult r = run({{"--justfoldersizes", "--host1", dot->host, "--port1", std::to_string(dot->port), "--user1",
                          user.user(), "--password1", user.password(), "--sep1", "/", "--prefix1", ""}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has_line(r.out, "Host1: separator [.] prefix [INBOX.]")) << r.out;
  // "2/2" because the listing holds INBOX and INBOX.Work.
  EXPECT_TRUE(has_line(r.out, "Host1 folder     2/2 [INBOX.Work]                             Size:         100 "
                              "Messages:     1 Biggest:         100"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "Exiting with return value 0 (EX_OK: successful termination) 0/50 nb_errors/max_errors"));
  // No host2 options were given, so no line may mention Host2 at all.
  EXPECT_EQ(r.out.find("Host2"), std::string::npos);
}

// A pid file that already exists, with foreign content, must make --pidfilelocking abort the run
// with status 8 before any login.
TEST_F(StartupE2E, PidFileLocking) {
  fs::create_directories(home + "/tmp");
  {
    std::ofstream(pid_path()) << "4242\nsomeone else's\n";
  }
  ProcessResult r = run({{"--justlogin", "--pidfilelocking"}, host1(lease1->password()), host2(lease2->password())});
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  Lines lines = lines_of(r.out);
  // Exactly four lines: after the abort message the run prints nothing, not even a log-file line.
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0].rfind("Corvane-tidewell version ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("Command: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("Transfer started at ", 0), 0u);
  EXPECT_EQ(lines[3], "pidfile " + pid_path() + " already exists \u2013 aborting.");
  // The other owner's file must be left byte for byte as it was.
  EXPECT_EQ(testing::read_file(pid_path()), "4242\nsomeone else's\n");

  // Without an existing file the run goes on and removes its own.
  fs::remove(pid_path());
  r = run({{"--justlogin", "--pidfilelocking"}, host1(lease1->password()), host2(lease2->password())});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(pid_path()));
}

// In one case both logins succeed and the report goes to host2. In the other, host2 refuses the
// login (status 162), but the report still lands in host1's INBOX with one error counted.
TEST_F(StartupE2E, ReportMessageInInbox) {
  struct Case {
    std::string option;
    bool host2_refuses;
    int status;
    int report_side;
    std::string errors_line;
  };
  const Case cases[] = {
      {"--emailreport2", false, 0, 2, "Detected 0 errors"},
      {"--emailreport1", true, 162, 1, "Detected 1 errors"},
  };
  for (const auto& c : cases) {
    // Both accounts are emptied before each case, so the single-message and empty-INBOX checks
    // below hold.
    testing::reset_user(server, u1());
    testing::reset_user(server, u2());
    ProcessResult r = run({{"--justlogin", c.option}, host1(lease1->password()),
                           host2(c.host2_refuses ? "wrong" : lease2->password())});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string side = std::to_string(c.report_side);
    EXPECT_TRUE(has_line(r.out, "Host" + side + ": email report appended to INBOX")) << r.out;
    const std::string user = c.report_side == 1 ? u1() : u2();
    const std::string other = c.report_side == 1 ? u2() : u1();
    auto msgs = testing::list_messages(server, user, "INBOX");
    ASSERT_EQ(msgs.size(), 1u) << c.option;
    // The side without the report must keep only an empty INBOX; nothing was copied or created
    // there.
    EXPECT_EQ(testing::list_folders(server, other), Lines{"INBOX"});
    EXPECT_TRUE(testing::list_messages(server, other, "INBOX").empty());
    const std::string& m = msgs[0].body;
    // The split happens at the first blank line. The head keeps the CRLF that ends its last header
    // (split+2), so each header check can require a closing CRLF. The body starts after the blank
    // line (split+4).
    const std::size_t split = m.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    const std::string head = m.substr(0, split + 2);
    const std::string body = m.substr(split + 4);
    EXPECT_NE(head.find("\r\nTo: " + user + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSubject: Mail Transfer Report\r\n"), std::string::npos) << head;
    auto date_re = util::Regex::compile(R"(\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n)");
    EXPECT_TRUE(date_re->found(head)) << head;
    auto id_re = util::Regex::compile(R"(\r\nMessage-Id: <[^<>@\s]+@[^<>@\s]+>\r\n)");
    EXPECT_TRUE(id_re->found(head)) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_EQ(body.rfind("++++ Statistics\r\nTransfer started on  : ", 0), 0u) << body;
    EXPECT_NE(body.find("\r\n" + c.errors_line + "\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\r\n--\r\nMail Transfer by Corvane\r\n"), std::string::npos) << body;
    // The report is appended with no flags, so it arrives without \Seen.
    EXPECT_TRUE(msgs[0].flags.empty());
  }
}

}  // namespace
}  // namespace tidewell

namespace tidewell {
namespace {

// Log and temporary directories that cannot be made (a plain file stands in
// the way) cost the run its log file and pid file, never the run itself.
TEST_F(StartupE2E, UnmakeableDirectoriesDoNotStopTheRun) {
  // A plain file sits where a directory is needed, so neither the logs nor the tmp path beneath it
  // can be created.
  const std::string blocker = home + "/blocker";
  { std::ofstream(blocker) << "a file, not a directory\n"; }
  ProcessResult r = run({{"--justlogin", "--logdir", blocker + "/logs", "--tmpdir", blocker + "/tmp"},
                         host1(lease1->password()), host2(lease2->password())});
  // The run still logs in on both sides and exits 0. It prints why the log file and pid file could
  // not be written.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Cannot open log file " + blocker + "/logs/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Could not write pidfile " + blocker + "/tmp/tidewell.pid: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Exiting with return value 0"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tidewell
