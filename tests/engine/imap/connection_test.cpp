// test-label: imap
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/imap/imap_connection.hpp"
#include "support/fake_imap_server.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using testing::FakeImapServer;
using testing::Script;

// Collects the engine's log lines for one test.
using testing::LogCapture;

// Each search resumes after the inserted text, so a `to` that contains `from` does not loop. For
// example, "port {ssl}" with "{ssl}" replaced by "993" gives "port 993".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Expected lines with {ssl} and {plain} standing for the servers' ports; a
// trailing "*" matches any rest of the line (texts of the network layer).
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want, int ssl_port,
                  int plain_port) {
  // The counts must match first. ASSERT returns only from this helper, and the calling test goes
  // on.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Placeholders are filled in before the trailing star is looked at.
    std::string w =
        replace_all(replace_all(want[i], "{ssl}", std::to_string(ssl_port)), "{plain}", std::to_string(plain_port));
    // A star line compares only the prefix. If `got[i]` is shorter than the prefix, substr returns
    // the shorter text and the comparison fails.
    if (!w.empty() && w.back() == '*') {
      w.pop_back();
      EXPECT_EQ(got[i].substr(0, w.size()), w) << "line " << i;
    } else {
      EXPECT_EQ(got[i], w) << "line " << i;
    }
  }
}

// Fixed host, user "alice", password "pw" and a 5-second time-out. The negotiate ports are left
// unset, and the tests that negotiate set them afterwards.
std::unique_ptr<ImapConnection> make_conn(std::optional<int> port, bool ssl_on, bool starttls,
                                          const std::string& side = "Host1") {
  return std::make_unique<ImapConnection>(ConnectionSettings{.host = "127.0.0.1",
                                                             .port = port,
                                                             .user = "alice",
                                                             .password = "pw",
                                                             .ssl_on = ssl_on,
                                                             .starttls = starttls,
                                                             .timeout = 5.0,
                                                             .side = side});
}

// The fake greets, then answers one NOOP; "{tag}" stands for whatever tag the client sends.
Script greeted_noop() {
  Script s;
  s.greet().on("{tag} NOOP", {"{tag} OK still here"});
  return s;
}

// Greeting, a STARTTLS that is accepted, the TLS handshake, then a NOOP inside TLS.
Script starttls_noop() {
  Script s;
  s.greet().on("{tag} STARTTLS", {"{tag} OK begin TLS"}).tls().on("{tag} NOOP", {"{tag} OK still here"});
  return s;
}

// TLS from the first byte, with the greeting sent inside it.
Script tls_noop() {
  Script s;
  s.tls().greet().on("{tag} NOOP", {"{tag} OK still here"});
  return s;
}

// The fake closes without a greeting, so any attempt on that connection fails.
Script dropped() {
  Script s;
  s.drop();
  return s;
}

// Each case gives the fake SSL and plain servers one script per accepted connection, in order.
// Each case then checks the result, the exact log lines, and the port and transport flags left on
// the client.
TEST(Connect, NegotiationTriesSslThenStarttlsThenPlain) {
  Script starttls_refused;
  // An offered STARTTLS answered NO, which the client must treat as final.
  starttls_refused.greet().on("{tag} STARTTLS", {"{tag} NO not here"});
  Script starttls_bad;
  starttls_bad.greet().on("{tag} STARTTLS", {"{tag} BAD what"});
  // No STARTTLS among the capabilities, neither in the greeting nor asked for.
  Script starttls_not_offered;
  // The greeting carries no capabilities, so the client asks for them. Since STARTTLS is absent,
  // the BAD that follows falls through to a plain attempt.
  starttls_not_offered.greet("* OK fake server ready")
      .on("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1 AUTH=PLAIN", "{tag} OK done"})
      .on("{tag} STARTTLS", {"{tag} BAD unknown command"});
  // These fakes stop after the handshake with their self-signed certificate. A client that checks
  // certificates refuses it, and the fake records a failure.
  Script tls_handshake_only;
  tls_handshake_only.tls();
  Script starttls_handshake_only;
  starttls_handshake_only.greet().on("{tag} STARTTLS", {"{tag} OK begin TLS"}).tls();

  struct Case {
    const char* name;
    std::optional<int> initial_port;
    std::string side;
    bool sslcheck;
    std::vector<Script> ssl_server, plain_server;
    bool ok;
    std::string port;  // "ssl", "plain" or "" (unchanged)
    bool ssl_on, starttls;
    bool servers_clean;  // a refused handshake leaves a failure on the fake's side
    std::vector<std::string> lines;
  };
  // Ports 143 and 993 still negotiate, as if none were given. On failure `conn->port` keeps its
  // initial value. The final "all three fail" line names the standard ports 993 and 143 rather
  // than the fakes' ports, and the side appears lowercased as "host1" or "host2".
  const std::vector<Case> cases = {
      {"plain only, port 143 still negotiates",
       143,
       "Host1",
       true,
       {dropped()},
       {starttls_not_offered, greeted_noop()},
       true,
       "plain",
       false,
       false,
       true,
       {"Host1: trying SSL on [127.0.0.1] port [{ssl}]", "Host1: SSL on port {ssl} failed: *",
        "Host1: trying STARTTLS on [127.0.0.1] port [{plain}]",
        "Host1: STARTTLS on port {plain} failed: STARTTLS command error: BAD unknown command",
        "Host1: trying plain on [127.0.0.1] port [{plain}]", "Host1: connected via plain on port {plain}"}},
      {"offered STARTTLS refused: no plain attempt",
       143,
       "Host1",
       true,
       {dropped()},
       {starttls_refused},
       false,
       "",
       false,
       false,
       true,
       {"Host1: trying SSL on [127.0.0.1] port [{ssl}]", "Host1: SSL on port {ssl} failed: *",
        "Host1: trying STARTTLS on [127.0.0.1] port [{plain}]",
        "Host1 failure: can not open imap connection on host1 [127.0.0.1] port [{plain}]: STARTTLS refused: not "
        "here (STARTTLS is offered, so no plain connection is tried)"}},
      {"offered STARTTLS answered BAD: no plain attempt",
       std::nullopt,
       "Host2",
       true,
       {dropped()},
       {starttls_bad},
       false,
       "",
       false,
       false,
       true,
       {"Host2: trying SSL on [127.0.0.1] port [{ssl}]", "Host2: SSL on port {ssl} failed: *",
        "Host2: trying STARTTLS on [127.0.0.1] port [{plain}]",
        "Host2 failure: can not open imap connection on host2 [127.0.0.1] port [{plain}]: STARTTLS command error: "
        "BAD what (STARTTLS is offered, so no plain connection is tried)"}},
      {"STARTTLS wins",
       std::nullopt,
       "Host1",
       false,
       {dropped()},
       {starttls_noop()},
       true,
       "plain",
       false,
       true,
       true,
       {"Host1: trying SSL on [127.0.0.1] port [{ssl}]", "Host1: SSL on port {ssl} failed: *",
        "Host1: trying STARTTLS on [127.0.0.1] port [{plain}]", "Host1: connected via STARTTLS on port {plain}"}},
      {"SSL wins, port 993 negotiates",
       993,
       "Host2",
       false,
       {tls_noop()},
       {},
       true,
       "ssl",
       true,
       false,
       true,
       {"Host2: trying SSL on [127.0.0.1] port [{ssl}]", "Host2: connected via SSL on port {ssl}"}},
      {"certificate refused on SSL stops everything",
       std::nullopt,
       "Host1",
       true,
       {tls_handshake_only},
       {},
       false,
       "",
       false,
       false,
       false,
       {"Host1: trying SSL on [127.0.0.1] port [{ssl}]",
        "Host1 failure: TLS certificate of [127.0.0.1] not accepted: certificate verify failed: self-signed "
        "certificate (use --nosslcheck1 to accept it)"}},
      {"certificate refused on STARTTLS: no plain attempt",
       std::nullopt,
       "Host2",
       true,
       {dropped()},
       {starttls_handshake_only},
       false,
       "",
       false,
       false,
       false,
       {"Host2: trying SSL on [127.0.0.1] port [{ssl}]", "Host2: SSL on port {ssl} failed: *",
        "Host2: trying STARTTLS on [127.0.0.1] port [{plain}]",
        "Host2 failure: TLS certificate of [127.0.0.1] not accepted: certificate verify failed: self-signed "
        "certificate (use --nosslcheck2 to accept it)"}},
      {"all three fail",
       std::nullopt,
       "Host1",
       true,
       {dropped()},
       {dropped(), dropped()},
       false,
       "",
       false,
       false,
       true,
       {"Host1: trying SSL on [127.0.0.1] port [{ssl}]", "Host1: SSL on port {ssl} failed: *",
        "Host1: trying STARTTLS on [127.0.0.1] port [{plain}]", "Host1: STARTTLS on port {plain} failed: *",
        "Host1: trying plain on [127.0.0.1] port [{plain}]", "Host1: plain on port {plain} failed: *",
        "Host1 failure: can not open imap connection on host1 [127.0.0.1] (tried SSL/993, STARTTLS/143, "
        "plain/143)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake takes its scripts as a list; an empty list means that server should see no
    // connection.
    FakeImapServer ssl_server(c.ssl_server);
    FakeImapServer plain_server(c.plain_server);
    // No transport flags are set, so connect decides the transport itself.
    auto conn = make_conn(c.initial_port, false, false, c.side);
    conn->sslcheck = c.sslcheck;
    // The negotiation's SSL and plain attempts are redirected to the two fakes.
    conn->negotiate_ssl_port = ssl_server.port();
    conn->negotiate_plain_port = plain_server.port();
    // The default capture level includes the Info "trying" and "connected" lines listed in each
    // case.
    LogCapture log;
    EXPECT_EQ(conn->connect(), c.ok);
    expect_lines(log.lines, c.lines, ssl_server.port(), plain_server.port());
    if (c.ok) {
      ASSERT_TRUE(conn->imap);
      EXPECT_EQ(conn->imap->noop().status, "OK");
      // The winning fake's port replaces the initial one; "" occurs only in failing cases.
      EXPECT_EQ(conn->port, c.port == "ssl" ? ssl_server.port() : plain_server.port());
      EXPECT_EQ(conn->tls_active, c.ssl_on || c.starttls);
    } else {
      // A failed negotiation leaves no client behind.
      EXPECT_FALSE(conn->imap);
      EXPECT_EQ(conn->port, c.initial_port);
    }
    EXPECT_EQ(conn->ssl_on, c.ssl_on);
    EXPECT_EQ(conn->starttls, c.starttls);
    // Destroying the client closes its socket before the fakes are waited on.
    conn.reset();
    EXPECT_TRUE(ssl_server.wait());
    EXPECT_TRUE(plain_server.wait());
    // Cases with a refused handshake skip this check, since the fake then records its own failure.
    if (c.servers_clean) {
      EXPECT_EQ(ssl_server.failures(), std::vector<std::string>{});
      EXPECT_EQ(plain_server.failures(), std::vector<std::string>{});
    }
  }
}

// The SSL attempt and the STARTTLS attempt both fail, and the plain attempt succeeds. Nothing
// reaches Warning level, so failures of single attempts stay below Warning.
TEST(Connect, OneFailedAttemptIsNoErrorOnlyTheWholeNegotiationIs) {
  FakeImapServer ssl_server(dropped());
  FakeImapServer plain_server({dropped(), greeted_noop()});
  auto conn = make_conn(std::nullopt, false, false);
  conn->negotiate_ssl_port = ssl_server.port();
  conn->negotiate_plain_port = plain_server.port();
  LogCapture warnings(LogLevel::Warning);
  EXPECT_TRUE(conn->connect());
  EXPECT_EQ(warnings.lines, std::vector<std::string>{});
}

// A time-out longer than the clocks hold (in milliseconds, or in the
// nanoseconds of a deadline) is no limit, never one already passed: a
// greeting and an answer that take a moment still come.
TEST(Connect, TimeOutsBeyondTheClocksWait) {
  // With a signed 64-bit count (about 9.2e18), 1e10 s already overflows in nanoseconds (1e19 ns),
  // and 1e17 s overflows in milliseconds (1e20 ms). The largest value is close to the largest
  // finite double.
  for (double seconds : {1e10, 1e13, 1e17, 1e300, 1.7e308}) {
    SCOPED_TRACE(seconds);
    Script slow;
    // The 100 ms pauses before the greeting and before the reply would fail a client that took the
    // huge time-out as already expired.
    slow.pause(std::chrono::milliseconds(100))
        .greet()
        .expect("{tag} NOOP")
        .pause(std::chrono::milliseconds(100))
        .reply("{tag} OK still here");
    FakeImapServer server(std::move(slow));
    auto conn = make_conn(server.port(), false, false);
    // Set after construction, replacing the 5-second time-out from make_conn.
    conn->timeout = seconds;
    ASSERT_TRUE(conn->connect());
    EXPECT_TRUE(conn->noop());
    // Dropping the client without LOGOUT ends the connection where the script ends.
    conn->imap.reset();
    EXPECT_TRUE(server.wait());
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
  }
}

// With an explicit port that is neither 143 nor 993, connect uses the given flags exactly. It logs
// one "connecting" line, never negotiates, and never changes the port or the flags.
TEST(Connect, ExplicitTransportIsUsedAsGiven) {
  Script starttls_refused;
  starttls_refused.greet().on("{tag} STARTTLS", {"{tag} NO not now"});
  Script tls_handshake_only;
  tls_handshake_only.tls();

  struct Case {
    const char* name;
    bool ssl_on, starttls, sslcheck, debugssl;
    Script script;
    bool ok;
    bool client_kept;  // a client stays in `imap` (STARTTLS refused after the plain connect)
    bool tls_active;
    std::vector<std::string> lines;
  };
  // The first line of every case; only {plain} is filled in, with the fake's port.
  const std::string connecting = "Host1: connecting on host1 [127.0.0.1] port [{plain}]";
  // With both flags set, TLS starts from the first byte and no STARTTLS is sent. Only with
  // `debugssl` does that TLS case add a line saying the certificate check is off. A refused
  // STARTTLS fails but keeps the plain client. A refused certificate or a missing greeting leaves
  // no client.
  const std::vector<Case> cases = {
      {"plain on another port", false, false, true, true, greeted_noop(), true, true, false, {connecting}},
      {"both flags: implicit TLS without STARTTLS",
       true,
       true,
       false,
       true,
       tls_noop(),
       true,
       true,
       true,
       {connecting, "Host1: TLS from the first byte with [127.0.0.1] port [{plain}], certificate check off"}},
      {"STARTTLS", false, true, false, false, starttls_noop(), true, true, true, {connecting}},
      {"STARTTLS refused",
       false,
       true,
       true,
       false,
       starttls_refused,
       false,
       true,
       false,
       {connecting,
        "Host1 failure: can not open imap connection on host1 [127.0.0.1] port [{plain}]: STARTTLS refused: not "
        "now"}},
      {"certificate refused",
       true,
       false,
       true,
       false,
       tls_handshake_only,
       false,
       false,
       false,
       {connecting,
        "Host1 failure: TLS certificate of [127.0.0.1] not accepted: certificate verify failed: self-signed "
        "certificate (use --nosslcheck1 to accept it)"}},
      {"no greeting",
       false,
       false,
       true,
       false,
       dropped(),
       false,
       false,
       false,
       {connecting, "Host1 failure: can not open imap connection on host1 [127.0.0.1] port [{plain}]: *"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server(c.script);
    auto conn = make_conn(server.port(), c.ssl_on, c.starttls);
    conn->sslcheck = c.sslcheck;
    conn->debugssl = c.debugssl;
    LogCapture log;
    EXPECT_EQ(conn->connect(), c.ok);
    // No case uses {ssl}, so 0 is passed for it.
    expect_lines(log.lines, c.lines, 0, server.port());
    EXPECT_EQ(static_cast<bool>(conn->imap), c.client_kept);
    if (c.ok) {
      EXPECT_EQ(conn->imap->noop().status, "OK");
    }
    EXPECT_EQ(conn->tls_active, c.tls_active);
    // Success or failure, the port and both flags stay as given.
    EXPECT_EQ(conn->port, server.port());
    EXPECT_EQ(conn->ssl_on, c.ssl_on);
    EXPECT_EQ(conn->starttls, c.starttls);
    conn.reset();
    EXPECT_TRUE(server.wait());
    // Only successful cases check for fake-side failures, since refusals leave failures behind
    // there.
    if (c.ok) {
      EXPECT_EQ(server.failures(), std::vector<std::string>{});
    }
  }
}

// One fake serves two connections in turn. The NOOP trace line appears only when `debug_imap` is
// set; with no STARTTLS, the NOOP is the first tagged command, A0001.
TEST(Connect, TraceGoesToTheLoggerWhenAsked) {
  FakeImapServer server({greeted_noop(), greeted_noop()});
  for (bool debug : {false, true}) {
    auto conn = make_conn(server.port(), false, false);
    conn->debug_imap = debug;
    LogCapture log;
    ASSERT_TRUE(conn->connect());
    EXPECT_TRUE(conn->noop());
    bool traced = false;
    // Only an exact match counts as the trace line.
    for (const std::string& l : log.lines) traced = traced || l == "> A0001 NOOP";
    EXPECT_EQ(traced, debug);
  }
  // Both scripts belong to the one fake, so it is waited on once after both connections.
  EXPECT_TRUE(server.wait());
}

}  // namespace
}  // namespace tidewell
