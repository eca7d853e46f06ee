// test-label: imap
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/parse.hpp"
#include "support/fake_imap_server.hpp"
#include "support/process.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using testing::FakeImapServer;
using testing::Script;

// Collects the engine's log lines for one test.
using testing::LogCapture;

// make_conn builds a connection as alice on side Host1 to the local fake. The timeout is in
// seconds, and a test that needs a stall to expire passes a smaller value.
std::unique_ptr<ImapConnection> make_conn(int port, double timeout = 3.0) {
  return std::make_unique<ImapConnection>(ConnectionSettings{
      .host = "127.0.0.1", .port = port, .user = "alice", .password = "pw", .timeout = timeout, .side = "Host1"});
}

Script logged_in() {
  Script s;
  // The password is quoted in the LOGIN line, so the script matches the exact command that
  // make_conn's credentials produce.
  s.greet().on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"});
  return s;
}

// goodbye adds the LOGOUT exchange and returns the same script, so callers can keep chaining steps
// on it.
Script& goodbye(Script& s) { return s.on("{tag} LOGOUT", {"* BYE see you", "{tag} OK"}); }

// Expected lines; a trailing "*" matches any rest of the line.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // ASSERT in a void helper returns early, so a count mismatch skips the per-line checks and
  // prints every line received.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string w = want[i];
    // For a pattern that ends in '*', the star is dropped and only the prefix is compared. For
    // example, the want "x: *" matches the line "x: EOF on read".
    if (!w.empty() && w.back() == '*') {
      w.pop_back();
      EXPECT_EQ(got[i].substr(0, w.size()), w) << "line " << i;
    } else {
      EXPECT_EQ(got[i], w) << "line " << i;
    }
  }
}

TEST(Reconnect, StatusesAndAttemptNumbers) {
  Script first = logged_in();
  goodbye(first);
  Script second = logged_in();
  goodbye(second);
  Script refused;
  refused.greet().on("{tag} LOGIN alice \"pw\"", {"{tag} NO nope"});
  goodbye(refused);
  Script no_greeting;
  // drop closes without a greeting, so the reconnect that gets this script fails while opening the
  // connection.
  no_greeting.drop();
  FakeImapServer server({first, second, refused, no_greeting});
  const std::string port = std::to_string(server.port());

  auto conn = make_conn(server.port());
  ASSERT_TRUE(conn->connect());
  ASSERT_TRUE(conn->login());

  struct Step {
    ReconnectStatus status;
    std::vector<std::string> lines;
  };
  const std::string connecting = "Host1: connecting on host1 [127.0.0.1] port [" + port + "]";
  const std::string clear_text =
      "Host1: the connection to [127.0.0.1] is not encrypted: the login sends the password in clear text";
  // Each step is one reconnect and uses up the next script. Attempt 1 gets second, attempt 2 gets
  // refused and attempt 3 gets no_greeting. The attempt number keeps counting whatever the earlier
  // results were.
  const Step steps[] = {
      {"ok",
       {"Host1: reconnecting (attempt 1)", connecting, clear_text,
        "Host1: success login on [127.0.0.1] with user [alice] auth [LOGIN]", "Host1: reconnected"}},
      {"auth_failed",
       {"Host1: reconnecting (attempt 2)", connecting, clear_text,
        "Host1 failure: Error login on [127.0.0.1] with user [alice] auth [LOGIN]: nope",
        "Host1: reconnect failed — authentication rejected (token may have expired)"}},
      {"connect_failed",
       {"Host1: reconnecting (attempt 3)", connecting,
        "Host1 failure: can not open imap connection on host1 [127.0.0.1] port [" + port + "]: *",
        "Host1: reconnect failed — could not open connection"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.status);
    // A new capture for each step, so the lines of one reconnect are checked on their own.
    LogCapture log(LogLevel::Info);
    EXPECT_EQ(conn->reconnect(), step.status);
    expect_lines(log.lines, step.lines);
    if (step.status == "ok") {
      // Authenticated, nothing selected: a command on a folder fails until one is selected.
      EXPECT_THROW(conn->imap->uid("SEARCH", {"ALL"}), ImapError);
    }
  }
  // Failed attempts count too: three calls give 3.
  EXPECT_EQ(conn->reconnect_count, 3);
  // The old client was logged out and the new one never opened.
  EXPECT_FALSE(conn->noop());
  conn.reset();
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
  // substr(6) drops the tag and its space. The first three connections each ended with LOGOUT, the
  // refused login included. no_greeting received no command at all.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(server.received(i).back().substr(6), "LOGOUT") << i;
}

TEST(Reconnect, LogsInWithTheNewTokenAndCompressesAgain) {
  std::string dir = testing::make_temp_dir();
  std::string file = dir + "/token";
  std::ofstream(file) << "tok-1\n";
  // The XOAUTH2 initial response: a user field and an auth field, each ended by a \x01 byte, one
  // more \x01 after them, and the whole base64-encoded.
  auto bearer = [](const std::string& token) {
    return base64_encode(
        "user=alice\x01"
        "auth=Bearer " +
        token + "\x01\x01");
  };
  Script first;
  first.greet().expect("{tag} AUTHENTICATE XOAUTH2").reply("+ ").expect(bearer("tok-1")).reply("{tag} OK");
  goodbye(first);
  Script second;
  second.greet()
      .expect("{tag} AUTHENTICATE XOAUTH2")
      .reply("+ ")
      .expect(bearer("tok-2"))
      .reply("{tag} OK")
      .on("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1 COMPRESS=DEFLATE", "{tag} OK"})
      .on("{tag} COMPRESS DEFLATE", {"{tag} OK compressing"})
      .compress()
      .on("{tag} NOOP", {"{tag} OK squeezed"});
  FakeImapServer server({first, second});

  auto conn = make_conn(server.port());
  conn->oauthaccesstoken = file;
  conn->compress = true;
  ASSERT_TRUE(conn->connect());
  ASSERT_TRUE(conn->login());
  // The file is rewritten before the reconnect, and the second script accepts only tok-2. This
  // proves the token file is read again at each login.
  std::ofstream(file) << "tok-2\n";
  LogCapture log(LogLevel::Info);
  EXPECT_EQ(conn->reconnect(), "ok");
  EXPECT_EQ(log.lines.back(), "Host1: reconnected");
  // The compression line comes just before "reconnected", so reconnect turns compression back on
  // after the new login, because conn->compress is set.
  EXPECT_EQ(log.lines.at(log.lines.size() - 2), "Host1: COMPRESS DEFLATE enabled");
  EXPECT_TRUE(conn->imap->compressed());
  EXPECT_TRUE(conn->noop());
  conn.reset();
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

TEST(Reconnect, TimeoutDuringTheLoginReachesTheCaller) {
  Script first = logged_in();
  goodbye(first);
  Script stalled;
  // {*} accepts any arguments. The fake then never answers, so the 0.4 s timeout expires in the
  // middle of the login.
  stalled.greet().expect("{tag} LOGIN {*}").wait_close();
  FakeImapServer server({first, stalled});
  auto conn = make_conn(server.port(), 0.4);
  ASSERT_TRUE(conn->connect());
  ASSERT_TRUE(conn->login());
  // The timeout comes out as an exception, not as a status string, yet the attempt is still
  // counted.
  EXPECT_THROW(conn->reconnect(), ImapTimeout);
  EXPECT_EQ(conn->reconnect_count, 1);
  conn.reset();
  EXPECT_TRUE(server.wait());
}

TEST(Compression, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(Script&)> steps;  // after the login
    bool ok;
    bool usable;  // a NOOP still works afterwards
    std::vector<std::string> lines;
  };
  // The capability is advertised in lower case. The "enabled" case succeeds with it, so the name
  // is matched without regard to case.
  auto caps = [](Script& s) { s.on("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1 compress=deflate", "{tag} OK"}); };
  const std::vector<Case> cases = {
      {"not advertised",
       [](Script& s) {
         // Another algorithm under COMPRESS does not count as DEFLATE.
         s.on("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1 COMPRESS=GZIP", "{tag} OK"});
       },
       false,
       true,
       {"Host1: server does not advertise COMPRESS=DEFLATE — compression not enabled"}},
      {"declined",
       [&](Script& s) {
         caps(s);
         s.on("{tag} COMPRESS DEFLATE", {"{tag} NO [CANNOT] not today"});
       },
       false,
       true,
       {"Host1: COMPRESS DEFLATE declined by server: [CANNOT] not today"}},
      {"enabled",
       [&](Script& s) {
         caps(s);
         s.on("{tag} COMPRESS DEFLATE", {"{tag} OK go"}).compress();
       },
       true,
       true,
       {"Host1: COMPRESS DEFLATE enabled"}},
      {"BAD",
       [&](Script& s) {
         caps(s);
         s.on("{tag} COMPRESS DEFLATE", {"{tag} BAD what"});
       },
       false,
       true,
       {"Host1: could not enable compression: COMPRESS command error: BAD what"}},
      {"connection lost",
       [&](Script& s) {
         caps(s);
         // The fake closes right after reading the command. The client sees EOF and its connection
         // is no longer usable, which is why this case scripts no NOOP.
         s.expect("{tag} COMPRESS DEFLATE").drop();
       },
       false,
       false,
       {"Host1: could not enable compression: socket error: EOF*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = logged_in();
    c.steps(s);
    // A NOOP is scripted only when the connection should still work, so an unexpected NOOP would
    // show up in the server's failures.
    if (c.usable) s.on("{tag} NOOP", {"{tag} OK"});
    FakeImapServer server(s);
    auto conn = make_conn(server.port());
    ASSERT_TRUE(conn->connect());
    ASSERT_TRUE(conn->login());
    LogCapture log(LogLevel::Info);
    EXPECT_EQ(conn->enable_compression(), c.ok);
    expect_lines(log.lines, c.lines);
    // compressed() must agree with the result of enable_compression: it is true only when the
    // server said OK.
    EXPECT_EQ(conn->imap->compressed(), c.ok);
    EXPECT_EQ(conn->noop(), c.usable);
    conn.reset();
    EXPECT_TRUE(server.wait());
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
  }
}

TEST(Upkeep, NoopLogoutAndNoClient) {
  Script s = logged_in();
  // The second NOOP is answered NO, so noop() reports false for a refusal and does not throw.
  s.on("{tag} NOOP", {"{tag} OK"}).on("{tag} NOOP", {"{tag} NO busy"});
  goodbye(s);
  FakeImapServer server(s);
  LogCapture log(LogLevel::Debug);

  // This connection is never connected here. With no client, noop and enable_compression return
  // false and logout does nothing.
  ImapConnection idle({.host = "127.0.0.1", .port = 143, .user = "alice", .password = "pw"});
  EXPECT_FALSE(idle.noop());
  EXPECT_FALSE(idle.enable_compression());
  idle.logout();

  auto conn = make_conn(server.port());
  ASSERT_TRUE(conn->connect());
  ASSERT_TRUE(conn->login());
  // Login lines are cleared, so the final check covers only noop and logout.
  log.lines.clear();
  EXPECT_TRUE(conn->noop());
  EXPECT_FALSE(conn->noop());
  conn->logout();
  // The second logout sends nothing. LOGOUT is scripted once, and the failures must stay empty.
  conn->logout();
  EXPECT_TRUE(conn->imap);  // kept, logged out: later commands fail with its state
  EXPECT_FALSE(conn->noop());
  EXPECT_THROW(conn->imap->list(), ImapError);
  // The capture is at Debug level, yet none of these calls writes a line.
  EXPECT_EQ(log.lines, std::vector<std::string>{});
  conn.reset();
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tidewell
