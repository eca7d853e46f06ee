// test-label: imap
// Connections, logins, compression and reconnection against the local Dovecot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/parse.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap_server.hpp"
#include "support/process.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace tidewell {
namespace {

using testing::ImapServerInfo;

// Collects the engine's log lines for one test.
using testing::LogCapture;

using testing::ScopedEnv;

// Builds a client for one test server with a fixed 20-second time-out. The negotiate ports point
// at the test server's TLS and plain ports, so a negotiated connect (port `std::nullopt`) tries
// this server and not the standard ports.
std::unique_ptr<ImapConnection> make_conn(const ImapServerInfo& server, const std::string& user,
                                          const std::optional<std::string>& password, std::optional<int> port,
                                          bool ssl_on, bool starttls, const std::string& side = "Host1") {
  return std::make_unique<ImapConnection>(ConnectionSettings{
      .host = server.host,
      .port = port,
      .user = user,
      .password = password,
      .ssl_on = ssl_on,
      .starttls = starttls,
      .timeout = 20.0,
      .side = side,
      // A negotiation reaches this server's ports, not the standard ones.
      .negotiate_ssl_port = server.tls_port,
      .negotiate_plain_port = server.port,
  });
}

// A CA that did not sign the server's certificate.
std::string foreign_ca_file() {
  // Writes the fake server's certificate as the only trusted CA into a fresh temp directory.
  // Pointing SSL_CERT_FILE at it leaves Dovecot's certificate without a trusted issuer.
  std::string path = testing::make_temp_dir() + "/other-ca.pem";
  std::ofstream(path) << testing::fake_server_cert_pem();
  return path;
}

// Each of the four transport choices connects while the test CA is trusted. Each then logs in with
// the default mechanism and answers NOOP.
TEST(DovecotConnect, EveryTransportVerifiesWithTheTestCa) {
  auto server = testing::slash_server();
  // Without a running slash server the test returns early and passes.
  if (!server) return;
  // The test CA stays trusted through SSL_CERT_FILE for as long as `trust` lives.
  ScopedEnv trust("SSL_CERT_FILE", server->ca_file);
  // A spare account whose user() and password() are used for each login below.
  auto lease = testing::lease_spare_user(*server);
  struct Case {
    const char* name;
    std::optional<int> port;
    bool ssl_on, starttls;
    bool tls;
    std::string connected_line;  // the negotiation's last line, when negotiated
  };
  // STARTTLS on the plain port still ends with tls_active set. The negotiated case, with no port
  // given, must settle on SSL, and its last Info line names the server's TLS port.
  const Case cases[] = {
      {"implicit TLS", server->tls_port, true, false, true, ""},
      {"STARTTLS", server->port, false, true, true, ""},
      {"plain", server->port, false, false, false, ""},
      {"negotiated", std::nullopt, false, false, true,
       "Host1: connected via SSL on port " + std::to_string(server->tls_port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = make_conn(*server, lease.user(), lease.password(), c.port, c.ssl_on, c.starttls);
    // The capture starts after the client is built, so each case sees only its own connect and
    // login lines.
    LogCapture log(LogLevel::Info);
    ASSERT_TRUE(conn->connect());
    EXPECT_EQ(conn->tls_active, c.tls);
    // A negotiated connect rewrites `ssl_on` and `port` to the transport that won.
    if (!c.connected_line.empty()) {
      EXPECT_EQ(log.lines.back(), c.connected_line);
      EXPECT_TRUE(conn->ssl_on);
      EXPECT_EQ(conn->port, server->tls_port);
    }
    EXPECT_TRUE(conn->login());
    // No `authmech` is set, so the default mechanism is the one logged as LOGIN.
    EXPECT_TRUE(log.has("Host1: success login on [127.0.0.1] with user [" + lease.user() + "] auth [LOGIN]"));
    EXPECT_TRUE(conn->noop());
    // Each case ends its session before the next case connects with the same account.
    conn->logout();
  }
}

// With only a foreign CA trusted, every TLS path is refused with one warning line. With
// certificate checks off, the same paths connect without any warning.
TEST(DovecotConnect, ForeignCertificateIsRefusedUnlessChecksAreOff) {
  auto server = testing::slash_server();
  if (!server) return;
  ScopedEnv trust("SSL_CERT_FILE", foreign_ca_file());
  auto lease = testing::lease_spare_user(*server);
  // The line names Host2 and --nosslcheck2 because every client here is built with side "Host2".
  const std::string refused =
      "Host2 failure: TLS certificate of [127.0.0.1] not accepted: certificate verify failed: unable to get local "
      "issuer certificate (use --nosslcheck2 to accept it)";
  struct Case {
    const char* name;
    std::optional<int> port;
    bool ssl_on, starttls, sslcheck;
    bool ok;
  };
  // The negotiated case shows that a certificate refusal on SSL ends the negotiation: only the
  // single refusal line appears, with no STARTTLS or plain fallback.
  const Case cases[] = {
      {"implicit TLS", server->tls_port, true, false, true, false},
      {"STARTTLS", server->port, false, true, true, false},
      {"negotiated: no STARTTLS or plain after the refusal", std::nullopt, false, false, true, false},
      {"implicit TLS, checks off", server->tls_port, true, false, false, true},
      {"STARTTLS, checks off", server->port, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = make_conn(*server, lease.user(), lease.password(), c.port, c.ssl_on, c.starttls, "Host2");
    conn->sslcheck = c.sslcheck;
    // At Warning level the Info lines of the connect stay out, so a successful case must log
    // nothing at all.
    LogCapture log(LogLevel::Warning);
    EXPECT_EQ(conn->connect(), c.ok);
    if (c.ok) {
      EXPECT_EQ(log.lines, std::vector<std::string>{});
      EXPECT_TRUE(conn->login());
      conn->logout();
    } else {
      // Exactly one line: the refusal, with no second failure message.
      EXPECT_EQ(log.lines, std::vector<std::string>{refused});
      EXPECT_FALSE(conn->tls_active);
    }
  }
}

// Each login mechanism is tried over STARTTLS with the right and a wrong secret. Each case checks
// the result line, that a failed login leaves the session unauthenticated, and that no secret
// appears anywhere in the debug trace.
TEST(DovecotLogin, MechanismsWithRightAndWrongSecretsLeakNothing) {
  auto server = testing::slash_server();
  if (!server) return;
  ScopedEnv trust("SSL_CERT_FILE", server->ca_file);
  auto lease = testing::lease_spare_user(*server);
  const std::string user = lease.user();
  // The token file holds the token plus a newline; it is only handed over through
  // `oauthaccesstoken`.
  const std::string token_file = testing::make_temp_dir() + "/token";
  std::ofstream(token_file) << lease.token() << "\n";
  // The wrong secrets differ from the right ones only by a prefix. They are still searched for in
  // the log, since a refused secret must not leak either.
  const std::string wrong_pw = "wrong-" + lease.password();
  const std::string wrong_token = "wrong-" + lease.token();

  struct Case {
    const char* name;
    std::string authmech;
    std::optional<std::string> password, oauthdirect, oauthaccesstoken;
    bool ok;
    std::string line;  // exact on success; the start of it on failure
  };
  // The shared middle of every login line; the mechanism name and a closing bracket follow it.
  const std::string on = " on [127.0.0.1] with user [" + user + "] auth [";
  // In "XOAUTH2 direct", `authmech` is LOGIN yet XOAUTH2 is logged, so a set `oauthdirect` takes
  // over from `authmech`. The last case puts the password into `oauthdirect` and expects the
  // direct-login failure line.
  const Case cases[] = {
      {"LOGIN", "LOGIN", lease.password(), {}, {}, true, "Host2: success login" + on + "LOGIN]"},
      {"LOGIN wrong", "LOGIN", wrong_pw, {}, {}, false, "Host2 failure: Error login" + on + "LOGIN]: "},
      {"PLAIN", "PLAIN", lease.password(), {}, {}, true, "Host2: success login" + on + "PLAIN]"},
      {"PLAIN wrong", "PLAIN", wrong_pw, {}, {}, false, "Host2 failure: Error login" + on + "PLAIN]: "},
      {"CRAM-MD5", "CRAM-MD5", lease.password(), {}, {}, true, "Host2: success login" + on + "CRAM-MD5]"},
      {"CRAM-MD5 wrong", "CRAM-MD5", wrong_pw, {}, {}, false, "Host2 failure: Error login" + on + "CRAM-MD5]: "},
      {"XOAUTH2 direct", "LOGIN", {}, lease.token(), {}, true, "Host2: success login" + on + "XOAUTH2]"},
      {"XOAUTH2 direct wrong", "LOGIN", {}, wrong_token, {}, false, "Host2 XOAUTH2 direct login failed: "},
      {"XOAUTH2 token file", "XOAUTH2", {}, {}, token_file, true, "Host2: success login" + on + "XOAUTH2]"},
      {"XOAUTH2 password is no token",
       "XOAUTH2",
       {},
       lease.password(),
       {},
       false,
       "Host2 XOAUTH2 direct login failed: "},
  };
  // Besides the raw secrets, the base64 forms of the XOAUTH2 initial response and of the PLAIN
  // response are searched for, so an encoded leak is caught too.
  const std::vector<std::string> secrets = {
      lease.password(),
      lease.token(),
      wrong_pw,
      wrong_token,
      base64_encode("user=" + user +
                    "\x01"
                    "auth=Bearer " +
                    lease.token() + "\x01\x01"),
      base64_encode(std::string(1, '\0') + user + std::string(1, '\0') + lease.password()),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // STARTTLS on the plain port, so the login commands run inside TLS.
    auto conn = make_conn(*server, user, c.password, server->port, false, true, "Host2");
    conn->authmech = c.authmech;
    conn->oauthdirect = c.oauthdirect;
    conn->oauthaccesstoken = c.oauthaccesstoken;
    // `debug_imap` writes protocol trace lines such as "> A0002 ..." to the logger; Debug level
    // captures them.
    conn->debug_imap = true;
    LogCapture log(LogLevel::Debug);
    ASSERT_TRUE(conn->connect());
    EXPECT_EQ(conn->login(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(log.has(c.line)) << ::testing::PrintToString(log.lines);
      EXPECT_TRUE(conn->noop());
    } else {
      EXPECT_TRUE(log.has_prefix(c.line)) << ::testing::PrintToString(log.lines);
      // A refused login leaves the connection in the not-authenticated state.
      EXPECT_EQ(conn->imap->state(), ImapState::nonauth);
    }
    conn->logout();
    // The log is joined into one text so each secret is searched across all lines at once.
    std::string all;
    for (const std::string& line : log.lines) all += line + "\n";
    // Without any trace line, the secret checks below would pass trivially.
    EXPECT_TRUE(log.has_prefix("> A0002 ")) << "no trace in\n" << all;  // A0001 was STARTTLS
    for (const std::string& secret : secrets)
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

// A few megabytes of varied lines: DEFLATE must carry many full windows.
std::string big_message(std::size_t size) {
  // Sixty-four symbols, so six bits of state pick one.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string msg = "From: a@example.org\r\nTo: b@example.org\r\nSubject: big\r\n\r\n";
  // The fixed seed makes the message the same on every run.
  unsigned state = 12345;
  // After the headers, 76-symbol lines plus CRLF are added until `size` is reached. The result can
  // exceed `size` by up to one 78-byte line.
  while (msg.size() < size) {
    for (int i = 0; i < 76; ++i) {
      // One linear congruential step; bits 16 to 21 of the new state choose the symbol.
      state = state * 1103515245u + 12345u;
      msg += alphabet[(state >> 16) & 63];
    }
    msg += "\r\n";
  }
  return msg;
}

// After a plain login, COMPRESS DEFLATE is turned on. A 5 MiB message is appended and fetched back
// through the compressed stream, and the store is then read independently to confirm that the same
// bytes arrived.
TEST(DovecotUpkeep, CompressedAppendAndFetchOfSeveralMegabytes) {
  auto server = testing::slash_server();
  if (!server) return;
  auto lease = testing::lease_spare_user(*server);
  auto conn = make_conn(*server, lease.user(), lease.password(), server->port, false, false);
  ASSERT_TRUE(conn->connect());
  ASSERT_TRUE(conn->login());
  {
    LogCapture log(LogLevel::Info);
    // Compression is enabled after login, and it logs exactly one Info line.
    ASSERT_TRUE(conn->enable_compression());
    EXPECT_EQ(log.lines, std::vector<std::string>{"Host1: COMPRESS DEFLATE enabled"});
  }
  ASSERT_TRUE(conn->imap->compressed());
  // 5 << 20 = 5,242,880 bytes, plus at most one more line.
  const std::string msg = big_message(5 << 20);
  EXPECT_EQ(conn->imap->append(quote_mailbox("INBOX"), "", "", msg).status, "OK");
  EXPECT_EQ(conn->imap->select(quote_mailbox("INBOX")).status, "OK");
  // The leased account starts empty, so 1:* matches only the appended message. BODY.PEEK[] fetches
  // it without setting \Seen.
  Reply fetched = conn->imap->uid("FETCH", {"1:*", "(BODY.PEEK[])"});
  ASSERT_EQ(fetched.status, "OK");
  std::vector<FetchMessage> messages = fetch_messages(fetched.data);
  ASSERT_EQ(messages.size(), 1u);
  const Value* body = messages[0].find("BODY[]");
  ASSERT_NE(body, nullptr);
  // The strings are compared inside EXPECT_TRUE, so a mismatch prints only the two sizes and not
  // megabytes of text.
  EXPECT_TRUE(body->text == msg) << "fetched " << body->text.size() << " bytes of " << msg.size();
  conn->logout();
  // The fixture helper reads the mailbox outside this connection, after logout.
  auto stored = testing::list_messages(*server, lease.user(), "INBOX");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0].body == msg);
}

// An implicit-TLS session with compression has its transport closed underneath it. reconnect()
// must then bring back TLS, compression and the authenticated state.
TEST(DovecotUpkeep, ReconnectAfterTheConnectionWasLost) {
  auto server = testing::slash_server();
  if (!server) return;
  ScopedEnv trust("SSL_CERT_FILE", server->ca_file);
  auto lease = testing::lease_spare_user(*server);
  auto conn = make_conn(*server, lease.user(), lease.password(), server->tls_port, true, false);
  // `compress` is set before connect. The check after reconnect shows that the flag turns
  // compression back on for the new session.
  conn->compress = true;
  ASSERT_TRUE(conn->connect());
  ASSERT_TRUE(conn->login());
  ASSERT_EQ(conn->imap->select(quote_mailbox("INBOX")).status, "OK");
  // Closing the underlying client while `conn` still holds it stands in for a lost connection, so
  // the next NOOP fails.
  conn->imap->close();
  EXPECT_FALSE(conn->noop());

  LogCapture log(LogLevel::Info);
  // reconnect() reports success as the string "ok", and `reconnect_count` counts the attempts
  // made.
  EXPECT_EQ(conn->reconnect(), "ok");
  EXPECT_EQ(conn->reconnect_count, 1);
  EXPECT_EQ(log.lines.front(), "Host1: reconnecting (attempt 1)");
  EXPECT_EQ(log.lines.back(), "Host1: reconnected");
  EXPECT_TRUE(conn->imap->compressed());
  // The state is authenticated, not selected: the earlier SELECT is not restored, so INBOX is
  // selected again below.
  EXPECT_EQ(conn->imap->state(), ImapState::auth);
  EXPECT_TRUE(conn->noop());
  EXPECT_EQ(conn->imap->select(quote_mailbox("INBOX")).status, "OK");
  conn->logout();
}

}  // namespace
}  // namespace tidewell
