// test-label: e2e
// Whole runs against a server whose numbers do not fit: the run ends in
// order (statistics, goodbye, no pid file left) with its usual status.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_imap_server.hpp"
#include "support/process.hpp"

namespace tidewell::testing {
namespace {

// Host 1 with the folders INBOX and Sized, measured in one window; each
// folder's size answer is given.
Script sizing_server(const std::vector<std::string>& inbox, const std::vector<std::string>& sized) {
  Script s;
  s.greet("* OK [CAPABILITY IMAP4rev1] ready")
      .on("{tag} LOGIN alice {*}", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" *", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Sized", "{tag} OK done"})
      .on("{tag} LIST \"\" %", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Sized", "{tag} OK done"})
      .expect("A0004 SELECT \"INBOX\"")
      .expect("A0005 UID FETCH 1:* (RFC822.SIZE)")
      .expect("A0006 SELECT \"Sized\"")
      .expect("A0007 UID FETCH 1:* (RFC822.SIZE)")
      .expect("A0008 NOOP")
      .reply("A0004 OK [READ-WRITE] selected");
  for (const std::string& line : inbox) s.reply(line);
  s.reply("A0005 OK fetched").reply("A0006 OK [READ-WRITE] selected");
  for (const std::string& line : sized) s.reply(line);
  s.reply("A0007 OK fetched")
      .reply("A0008 OK")
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
      .wait_close();
  return s;
}

TEST(ServerNumbersE2E, SizesBeyondSixtyFourBitsEndTheRunInOrder) {
  const std::string max = "9223372036854775807";
  struct Case {
    const char* what;
    std::vector<std::string> inbox, sized;
    std::string total_line;
  };
  const Case cases[] = {
      {"a size beyond 64 bits is a malformed line",
       {"* 1 FETCH (UID 1 RFC822.SIZE 99999999999999999999)", "* 2 FETCH (UID 2 RFC822.SIZE 100)"},
       {"* 1 FETCH (UID 5 RFC822.SIZE 200)"},
       "Host1 Total size:                 300 bytes"},
      {"a total beyond 64 bits stays at the largest",
       {"* 1 FETCH (UID 1 RFC822.SIZE " + max + ")"},
       {"* 1 FETCH (UID 5 RFC822.SIZE " + max + ")"},
       "Host1 Total size: " + max + " bytes"},
  };
  for (const Case& c : cases) {
    FakeImapServer server(sizing_server(c.inbox, c.sized));
    const std::string home = make_temp_dir("tw-numbers");
    const std::string pidfile = home + "/run.pid";
    ProcessOptions opts;
    opts.set_env["HOME"] = home;
    opts.cwd = home;
    opts.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};
    ProcessResult r = run_process({tidewell_bin(), "--justfoldersizes", "--host1", "127.0.0.1", "--port1",
                                   std::to_string(server.port()), "--user1", "alice", "--password1", "pw", "--nolog",
                                   "--pidfile", pidfile, "--pidfilelocking"},
                                  opts);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_NE(r.out.find(c.total_line), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("Host1 Nb messages:                       2 messages"), std::string::npos) << c.what;
    // No size, count or total wrapped round to a negative number.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Host1 ", 0) == 0) EXPECT_EQ(line.find('-'), std::string::npos) << c.what << ": " << line;
    EXPECT_NE(r.out.find("Exiting with return value 0 "), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists(pidfile)) << c.what;
    EXPECT_TRUE(server.wait()) << c.what;
    EXPECT_EQ(server.failures(), std::vector<std::string>{}) << c.what;
    const std::vector<std::string> sent = server.received();
    ASSERT_FALSE(sent.empty()) << c.what;
    EXPECT_NE(sent.back().find("LOGOUT"), std::string::npos) << c.what << ": " << sent.back();
  }
}

}  // namespace
}  // namespace tidewell::testing
