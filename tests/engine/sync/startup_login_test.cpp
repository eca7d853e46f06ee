// test-label: imap
// The first logins of a run against scripted servers: a connection lost
// before the server's verdict ends the run as a connection failure of that
// side, a refusal as its authentication failure.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/fake_imap_server.hpp"
#include "support/log_capture.hpp"
#include "support/parsed_options.hpp"
#include "support/process.hpp"

namespace tidewell {
namespace {

using testing::FakeImapServer;
using testing::LogCapture;
using testing::Script;
using Names = std::vector<std::string>;

// Script for a side that logs in normally: greeting, OK to its LOGIN with the user and "pw", then
// BYE and OK to LOGOUT.
Script logs_in(const std::string& user) {
  Script s;
  s.greet().on("{tag} LOGIN " + user + " \"pw\"", {"{tag} OK logged in"}).on("{tag} LOGOUT", {"* BYE", "{tag} OK"});
  return s;
}

TEST(FirstLogin, LostConnectionIsAConnectionFailureNotARefusal) {
  struct Case {
    const char* what;
    int side;  // the side whose login is answered by `answer`
    std::function<void(Script&)> answer;
    int status;
    std::string error;
  };
  // The lost-connection texts name side, address and user, and they differ from the refusal text,
  // which says "Error login".
  const std::string lost1 = "Host1 failure: can not open imap connection on host1 [127.0.0.1] with user [ann]";
  const std::string lost2 = "Host2 failure: can not open imap connection on host2 [127.0.0.1] with user [bob]";
  const Case cases[] = {
      {"host 1 cut inside its answer", 1, [](Script& s) { s.send("{tag} OK [CAPABILITY IMAP4rev1").drop(); },
       EXIT_CONNECTION_FAILURE_HOST1, lost1},
      {"host 2 cut inside its answer", 2, [](Script& s) { s.send("{tag} OK [CAPA").drop(); },
       EXIT_CONNECTION_FAILURE_HOST2, lost2},
      {"host 2 cut before its answer", 2, [](Script& s) { s.drop(); }, EXIT_CONNECTION_FAILURE_HOST2, lost2},
      {"host 2 refuses", 2, [](Script& s) { s.reply("{tag} NO [AUTHENTICATIONFAILED] nope").wait_close(); },
       EXIT_AUTHENTICATION_FAILURE_USER2, "Host2 failure: Error login on [127.0.0.1] with user [bob]"},
  };
  const std::string dir = testing::make_temp_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script answered;
    // The answering side expects its own LOGIN and then plays the row's answer: a partial line
    // then a drop, a drop alone, or a NO refusal followed by waiting for the client to close.
    answered.greet().expect(std::string("{tag} LOGIN ") + (c.side == 1 ? "ann" : "bob") + " \"pw\"");
    c.answer(answered);
    FakeImapServer host1(c.side == 1 ? answered : logs_in("ann"));
    FakeImapServer host2(c.side == 2 ? answered : logs_in("bob"));
    // Timeouts of 2 keep a stalled answer from holding up the test, and the pidfile goes into a
    // temporary directory.
    Names args = {"--justlogin", "--nolog", "--pidfile", dir + "/pid", "--timeout1", "2", "--timeout2", "2"};
    // Adds host, port, user, password, no-SSL and no-TLS options for each side, with the port
    // taken from that side's fake server.
    for (auto [n, server, user] : {std::tuple{"1", &host1, "ann"}, std::tuple{"2", &host2, "bob"}}) {
      const std::string s = n;
      for (const std::string& w : {"--host" + s, std::string("127.0.0.1"), "--port" + s,
                                   std::to_string(server->port()), "--user" + s, std::string(user),
                                   "--password" + s, std::string("pw"), "--nossl" + s, "--notls" + s})
        args.push_back(w);
    }
    LogCapture log(LogLevel::Info);
    Names argv = {"tidewell"};
    argv.insert(argv.end(), args.begin(), args.end());
    Tidewell tw(testing::parse_opts(args), argv);
    int status = -1;
    try {
      tw.run();
    } catch (const RunExit& e) {
      status = e.status;
    }
    logger().reset();
    EXPECT_EQ(status, c.status) << ::testing::PrintToString(log.lines);
    // Each case records exactly one error, the text for the failing side, whether host 1 or host
    // 2.
    EXPECT_EQ(tw.errors_log, std::vector<std::string>{c.error});
  }
}

}  // namespace
}  // namespace tidewell
