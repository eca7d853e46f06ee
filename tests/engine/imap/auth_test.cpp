// test-label: imap
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// Builds what the fake server must receive as the XOAUTH2 answer: the fields user=… and
// auth=Bearer …, each ended by a \x01 byte with one more \x01 at the end, all base64-encoded. For
// example, bearer("alice", "tok") encodes "user=alice\x01auth=Bearer tok\x01\x01".
// OauthBearerString checks the same layout before encoding.
std::string bearer(const std::string& user, const std::string& token) {
  return base64_encode("user=" + user +
                       "\x01"
                       "auth=Bearer " +
                       token + "\x01\x01");
}

// Builds the base64 PLAIN message: an empty first field, then NUL, authc, NUL, password. For
// example, plain_message("alice", "") encodes the 7 bytes "\0alice\0". The no-password case
// expects exactly that.
std::string plain_message(const std::string& authc, const std::string& password) {
  return base64_encode(std::string(1, '\0') + authc + std::string(1, '\0') + password);
}

// RFC 2195's example exchange.
const std::string kCramChallenge = base64_encode("<1896.697170952@postoffice.reston.mci.net>");
// This is the expected client answer to kCramChallenge for user tim with password
// tanstaaftanstaaf. Every case that replies with kCramChallenge and expects this exact answer must
// set those two credentials.
const std::string kCramAnswer = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";

// This is the server's full tagged refusal after the tag. kPrivacyText is the same text without
// "NO ", which is the form the client puts into its log lines.
const std::string kPrivacy = "NO [PRIVACYREQUIRED] Plaintext authentication disallowed on non-secure connections.";
const std::string kPrivacyText = "[PRIVACYREQUIRED] Plaintext authentication disallowed on non-secure connections.";

// run_cases puts this line first in the expected log whenever the connection is plain and the
// final mechanism is not CRAM-MD5. The refused row of TimeoutAndResetReachTheCaller checks it
// directly.
const std::string kClearTextWarning =
    "Host1: the connection to [127.0.0.1] is not encrypted: the login sends the password in clear text";

// Holds the defaults that every case starts from: alice/pw over LOGIN, no TLS, no OAuth source. A
// case edits only the fields it is about, usually through with().
struct LoginSetup {
  std::string user = "alice";
  // Calling reset() means no password at all. The cases show the client then sends the empty text
  // in LOGIN, PLAIN and CRAM-MD5.
  std::optional<std::string> password = "pw";
  std::string authmech = "LOGIN";
  std::optional<std::string> authuser;
  bool proxyauth = false;
  std::optional<std::string> oauthdirect;
  std::optional<std::string> oauthaccesstoken;
  std::optional<std::string> oauthrefreshcmd;
  bool tls = false;
  // This is in seconds. TimeoutAndResetReachTheCaller lowers it to 0.4 so the silent-server rows
  // end quickly.
  double timeout = 3.0;
  bool debug_imap = false;
};

std::unique_ptr<ImapConnection> make_conn(const LoginSetup& s, int port) {
  return std::make_unique<ImapConnection>(ConnectionSettings{
      .host = "127.0.0.1",
      .port = port,
      .user = s.user,
      .password = s.password,
      .ssl_on = s.tls,
      .timeout = s.timeout,
      .debug_imap = s.debug_imap,
      .authmech = s.authmech,
      .authuser = s.authuser,
      .oauthdirect = s.oauthdirect,
      .oauthaccesstoken = s.oauthaccesstoken,
      .oauthrefreshcmd = s.oauthrefreshcmd,
      .side = "Host1",
      .proxyauth = s.proxyauth,
      .sslcheck = false,  // the fake's certificate is self-signed
  });
}

// Describes one login scenario for run_cases: the settings, the server's side of the dialogue, and
// the outcome and log lines to expect.
struct Case {
  const char* name;
  LoginSetup setup;
  std::function<void(Script&)> steps;  // after the greeting
  // This is the value login() must return. When it is true, run_cases also scripts and sends one
  // NOOP.
  bool ok;
  // These are the exact Info-level lines login writes, in order. The clear-text warning is left
  // out because run_cases adds it itself.
  std::vector<std::string> lines;
  // An empty value turns the check off. Otherwise it is searched as a substring in every line the
  // server received.
  std::string never_sent = {};  // a command that must not go out
};

// Runs each case on its own connection: connect, login, and on success one
// NOOP, so any command sent in between breaks the script.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is assembled in the order the dialogue must happen: optional TLS, greeting, the
    // case's steps, NOOP on success, then waiting for the client to close. After a failed login
    // nothing follows the steps except the close.
    Script s;
    if (c.setup.tls) s.tls();
    s.greet();
    c.steps(s);
    if (c.ok) s.on("{tag} NOOP", {"{tag} OK"});
    s.wait_close();
    FakeImapServer server(s);
    auto conn = make_conn(c.setup, server.port());
    {
      // Anything connect writes goes to this capture, which is dropped when the block ends. The
      // capture compared below therefore holds only what login writes.
      LogCapture quiet(LogLevel::Error);
      ASSERT_TRUE(conn->connect());
    }
    LogCapture log(LogLevel::Info);
    EXPECT_EQ(conn->login(), c.ok);
    // Over plain text every mechanism but CRAM-MD5 gives the secret away:
    // the login begins with a warning that says so.
    std::vector<std::string> want = c.lines;
    // The mechanism is read from the connection after login, not from the setup, because login can
    // change it. For example, a plain-connection LOGIN that falls back to CRAM-MD5 expects no
    // clear-text warning. By contrast, authmech "ntlm" is logged as NTLM, so it still gets the
    // warning.
    if (!c.setup.tls && conn->authmech != "CRAM-MD5") want.insert(want.begin(), kClearTextWarning);
    EXPECT_EQ(log.lines, want);
    if (c.ok) {
      EXPECT_TRUE(conn->noop());
    }
    // Destroying the connection closes the socket, which completes the script's final wait_close
    // step. Only then can server.wait() return.
    conn.reset();
    EXPECT_TRUE(server.wait());
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
    // Every line the server received is searched, so the check catches the command even when it is
    // sent after an accepted step.
    if (!c.never_sent.empty()) {
      for (const std::string& line : server.received()) EXPECT_EQ(line.find(c.never_sent), std::string::npos) << line;
    }
  }
}

// Starts from a default LoginSetup and applies one edit, which keeps each case entry to a single
// lambda.
LoginSetup with(std::function<void(LoginSetup&)> f) {
  LoginSetup s;
  f(s);
  return s;
}

TEST(Login, LoginCommandAndProxyauth) {
  // The success line names the configured user and mechanism, even when LOGIN itself authenticates
  // as the authuser, as in the PROXYAUTH cases.
  const std::string ok_line = "Host1: success login on [127.0.0.1] with user [alice] auth [LOGIN]";
  // An authuser that differs from the user, together with the switch, makes the client log in as
  // admin and then send PROXYAUTH alice.
  auto proxy = [](LoginSetup& s) {
    s.authuser = "admin";
    s.proxyauth = true;
  };
  run_cases({
      {"accepted",
       LoginSetup{},
       [](Script& s) { s.on("{tag} LOGIN alice \"pw\"", {"{tag} OK welcome"}); },
       true,
       {ok_line}},
      {"refused",
       LoginSetup{},
       [](Script& s) { s.on("{tag} LOGIN alice \"pw\"", {"{tag} NO [AUTHENTICATIONFAILED] Authentication failed."}); },
       false,
       {"Host1 failure: Error login on [127.0.0.1] with user [alice] auth [LOGIN]: [AUTHENTICATIONFAILED] "
        "Authentication failed."}},
      {"unknown mechanism name logs in with LOGIN",
       with([](LoginSetup& s) { s.authmech = "ntlm"; }),
       [](Script& s) { s.on("{tag} LOGIN alice \"pw\"", {"{tag} OK"}); },
       true,
       {"Host1: success login on [127.0.0.1] with user [alice] auth [NTLM]"}},
      {"no password is the empty text",
       with([](LoginSetup& s) { s.password.reset(); }),
       [](Script& s) { s.on("{tag} LOGIN alice \"\"", {"{tag} OK"}); },
       true,
       {ok_line}},
      {"authuser authenticates, no PROXYAUTH without the switch",
       with([](LoginSetup& s) { s.authuser = "admin"; }),
       [](Script& s) { s.on("{tag} LOGIN admin \"pw\"", {"{tag} OK"}); },
       true,
       {ok_line}},
      {"PROXYAUTH OK",
       with(proxy),
       [](Script& s) {
         // The PROXYAUTH line is logged before the success line, so the expected order is
         // "PROXYAUTH as", then success.
         s.on("{tag} LOGIN admin \"pw\"", {"{tag} OK"}).on("{tag} PROXYAUTH alice", {"{tag} OK proxied"});
       },
       true,
       {"Host1: PROXYAUTH as [alice]", ok_line}},
      {"PROXYAUTH NO still logs in",
       with(proxy),
       [](Script& s) {
         // A NO to PROXYAUTH does not undo the login: login() still returns true and no extra line
         // is logged.
         s.on("{tag} LOGIN admin \"pw\"", {"{tag} OK"}).on("{tag} PROXYAUTH alice", {"{tag} NO not allowed"});
       },
       true,
       {"Host1: PROXYAUTH as [alice]", ok_line}},
      {"PROXYAUTH BAD is a warning",
       with(proxy),
       [](Script& s) {
         // A BAD, unlike a NO, adds a warning quoting the server's text. The login still succeeds.
         s.on("{tag} LOGIN admin \"pw\"", {"{tag} OK"}).on("{tag} PROXYAUTH alice", {"{tag} BAD unknown command"});
       },
       true,
       {"Host1: PROXYAUTH failed: PROXYAUTH command error: BAD unknown command", ok_line}},
      {"PROXYAUTH skipped when authuser is the user",
       with([](LoginSetup& s) {
         // With authuser equal to the user, LOGIN goes out as alice and PROXYAUTH is never sent,
         // which never_sent confirms.
         s.authuser = "alice";
         s.proxyauth = true;
       }),
       [](Script& s) { s.on("{tag} LOGIN alice \"pw\"", {"{tag} OK"}); },
       true,
       {ok_line},
       "PROXYAUTH"},
      {"PROXYAUTH skipped when authuser is empty",
       with([](LoginSetup& s) {
         // An empty authuser counts as unset: LOGIN uses alice rather than an empty name, and no
         // PROXYAUTH follows.
         s.authuser = "";
         s.proxyauth = true;
       }),
       [](Script& s) { s.on("{tag} LOGIN alice \"pw\"", {"{tag} OK"}); },
       true,
       {ok_line},
       "PROXYAUTH"},
      {"no PROXYAUTH after a refused LOGIN",
       with(proxy),
       [](Script& s) { s.on("{tag} LOGIN admin \"pw\"", {"{tag} NO nope"}); },
       false,
       {"Host1 failure: Error login on [127.0.0.1] with user [alice] auth [LOGIN]: nope"},
       "PROXYAUTH"},
  });
}

TEST(Login, PlaintextRefusedFallsBackOnlyWhereThePasswordStaysProtected) {
  // This is the warning logged over TLS when LOGIN is refused. The refusal text appears in
  // parentheses, followed by the next step the client tries.
  const std::string tls_warning = "Host1: LOGIN rejected (" + kPrivacyText + ") — trying AUTHENTICATE PLAIN";
  const std::string plain_warning = "Host1: LOGIN rejected (" + kPrivacyText +
                                    ") — the connection is not encrypted, so the password is not sent with "
                                    "AUTHENTICATE PLAIN; trying CRAM-MD5 when offered";
  // These tim credentials are needed because the CRAM steps expect the fixed kCramAnswer.
  auto tim_tls = [](LoginSetup& s) {
    s.user = "tim";
    s.password = "tanstaaftanstaaf";
    s.tls = true;
  };
  auto tim_plain = [](LoginSetup& s) {
    s.user = "tim";
    s.password = "tanstaaftanstaaf";
  };
  auto tls = [](LoginSetup& s) { s.tls = true; };
  // LOGIN is refused with kPrivacy and the client then asks for CAPABILITY. The caps string
  // decides what the client may try next.
  auto refused_then_caps = [](const std::string& login, const std::string& caps) {
    return [login, caps](Script& s) {
      s.on("{tag} LOGIN " + login, {"{tag} " + kPrivacy}).on("{tag} CAPABILITY", {"* CAPABILITY " + caps, "{tag} OK"});
    };
  };
  // The server sends the fixed challenge and accepts only kCramAnswer. The verdict sent afterwards
  // is the given answer line.
  auto cram = [](std::string answer) {
    return [answer](Script& s) {
      s.expect("{tag} AUTHENTICATE CRAM-MD5").reply("+ " + kCramChallenge).expect(kCramAnswer).reply(answer);
    };
  };
  // Runs two script builders one after the other on the same script, so refusal and fallback steps
  // can be mixed per case.
  auto then = [](std::function<void(Script&)> a, std::function<void(Script&)> b) {
    return [a, b](Script& s) {
      a(s);
      b(s);
    };
  };
  // The server opens PLAIN with an empty "+ " challenge and expects the message for alice/pw.
  auto plain_auth = [](std::string answer) {
    return [answer](Script& s) {
      s.expect("{tag} AUTHENTICATE PLAIN").reply("+ ").expect(plain_message("alice", "pw")).reply(answer);
    };
  };
  const std::string login_tim = "tim \"tanstaaftanstaaf\"";
  // The cases show three things. Mechanism names in CAPABILITY match whatever their case
  // ("auth=cram-md5"). CRAM-MD5 is preferred when offered. After a CRAM-MD5 refusal over TLS,
  // PLAIN is not tried.
  run_cases({
      {"TLS: CRAM-MD5 offered and accepted",
       with(tim_tls),
       then(refused_then_caps(login_tim, "IMAP4rev1 AUTH=PLAIN auth=cram-md5"), cram("{tag} OK")),
       true,
       {tls_warning, "Host1: success login on [127.0.0.1] with user [tim] auth [CRAM-MD5]"}},
      {"TLS: CRAM-MD5 refused, PLAIN not tried",
       with(tim_tls),
       then(refused_then_caps(login_tim, "IMAP4rev1 AUTH=CRAM-MD5 AUTH=PLAIN"), cram("{tag} NO bad answer")),
       false,
       {tls_warning, "Host1 failure: Error login on [127.0.0.1] with user [tim] auth [CRAM-MD5]: bad answer"},
       "AUTHENTICATE PLAIN"},
      {"TLS: no CRAM-MD5, PLAIN",
       with(tls),
       then(refused_then_caps("alice \"pw\"", "IMAP4rev1 AUTH=PLAIN"), plain_auth("{tag} OK")),
       true,
       {tls_warning, "Host1: success login on [127.0.0.1] with user [alice] auth [PLAIN]"}},
      {"TLS: CAPABILITY fails, PLAIN",
       with(tls),
       then(
           [](Script& s) {
             // This refusal carries no [PRIVACYREQUIRED] code, yet over TLS it still leads to the
             // fallback. Its trailing space is gone in the logged text. When CAPABILITY then gets
             // a BAD, PLAIN is tried anyway.
             s.on("{tag} LOGIN alice \"pw\"", {"{tag} NO plaintext AUTHENTICATION Disallowed here "})
                 .on("{tag} CAPABILITY", {"{tag} BAD not now"});
           },
           plain_auth("{tag} NO still no")),
       false,
       {"Host1: LOGIN rejected (plaintext AUTHENTICATION Disallowed here) — trying AUTHENTICATE PLAIN",
        "Host1 failure: Error login on [127.0.0.1] with user [alice] auth [PLAIN]: still no"}},
      {"plain connection: CRAM-MD5 offered",
       with(tim_plain),
       then(refused_then_caps(login_tim, "IMAP4rev1 AUTH=CRAM-MD5"), cram("{tag} OK")),
       true,
       {plain_warning, "Host1: success login on [127.0.0.1] with user [tim] auth [CRAM-MD5]"}},
      {"plain connection: no CRAM-MD5, no PLAIN either",
       LoginSetup{},
       refused_then_caps("alice \"pw\"", "IMAP4rev1 AUTH=PLAIN"),
       false,
       {plain_warning, "Host1 failure: Error login on [127.0.0.1] with user [alice] auth [LOGIN]: " + kPrivacyText},
       "AUTHENTICATE"},
      {"plain connection: CAPABILITY fails, no PLAIN",
       LoginSetup{},
       [](Script& s) {
         // On a plain connection with a failed CAPABILITY, the client sends no AUTHENTICATE at
         // all. The failure line then keeps auth [LOGIN] and the original refusal text.
         s.on("{tag} LOGIN alice \"pw\"", {"{tag} " + kPrivacy}).on("{tag} CAPABILITY", {"{tag} BAD no"});
       },
       false,
       {plain_warning, "Host1 failure: Error login on [127.0.0.1] with user [alice] auth [LOGIN]: " + kPrivacyText},
       "AUTHENTICATE"},
  });
}

TEST(Login, MechanismsChosenByName) {
  // This is the token text the client sends when XOAUTH2 is chosen but no token was given. The
  // last two cases here and the "no source" row of the refresh test expect it.
  const std::string please = "please, give a value";
  // Expects the initial bearer answer. Then, each "+ " line in after is a further challenge that
  // must be answered with the same bearer again, while any other line is sent as the final
  // verdict.
  auto xoauth2 = [](std::string user, std::string token, std::vector<std::string> after) {
    return [user, token, after](Script& s) {
      s.expect("{tag} AUTHENTICATE XOAUTH2").reply("+ ").expect(bearer(user, token));
      for (const std::string& line : after) {
        // Calling rfind with position 0 is a prefix test: it only finds "+ " at the very start.
        if (line.rfind("+ ", 0) == 0) {
          s.reply(line).expect(bearer(user, token));
        } else {
          s.reply(line);
        }
      }
    };
  };
  run_cases({
      {"cram-md5 in lower case",
       with([](LoginSetup& s) {
         // The lower-case "cram-md5" is accepted and logged as CRAM-MD5. The tim credentials let
         // the fixed kCramAnswer apply.
         s.user = "tim";
         s.password = "tanstaaftanstaaf";
         s.authmech = "cram-md5";
       }),
       [](Script& s) {
         s.expect("{tag} AUTHENTICATE CRAM-MD5").reply("+ " + kCramChallenge).expect(kCramAnswer).reply("{tag} OK");
       },
       true,
       {"Host1: success login on [127.0.0.1] with user [tim] auth [CRAM-MD5]"}},
      {"CRAM-MD5 without password keys with the empty text",
       with([](LoginSetup& s) {
         s.authmech = "CRAM-MD5";
         s.password.reset();
       }),
       [](Script& s) {
         // With no password, the client still answers the challenge: the user name, a space and a
         // hex digest, all base64-encoded.
         s.expect("{tag} AUTHENTICATE CRAM-MD5")
             .reply("+ " + base64_encode("<x@y>"))
             .expect(base64_encode("alice 71990acc3a54f7d01feeb843a4e99c22"))
             .reply("{tag} OK");
       },
       true,
       {"Host1: success login on [127.0.0.1] with user [alice] auth [CRAM-MD5]"}},
      {"CRAM-MD5 refused",
       with([](LoginSetup& s) { s.authmech = "CRAM-MD5"; }),
       [](Script& s) {
         // The "{*}" pattern accepts any answer line, so this case checks only that a NO becomes a
         // failure line carrying its text.
         s.expect("{tag} AUTHENTICATE CRAM-MD5").reply("+ " + kCramChallenge).expect("{*}").reply("{tag} NO wrong");
       },
       false,
       {"Host1 failure: Error login on [127.0.0.1] with user [alice] auth [CRAM-MD5]: wrong"}},
      {"PLAIN authenticates as authuser",
       with([](LoginSetup& s) {
         // In PLAIN, the authuser goes into the authentication field of the message, while the
         // success line still names alice.
         s.authmech = "plain";
         s.authuser = "admin";
       }),
       [](Script& s) {
         s.expect("{tag} AUTHENTICATE PLAIN").reply("+ ").expect(plain_message("admin", "pw")).reply("{tag} OK");
       },
       true,
       {"Host1: success login on [127.0.0.1] with user [alice] auth [PLAIN]"}},
      {"PLAIN without password, any challenge",
       with([](LoginSetup& s) {
         s.authmech = "PLAIN";
         s.password.reset();
       }),
       [](Script& s) {
         // Even a non-empty challenge ("odd") does not change the answer: the client sends the
         // same message it sends for an empty one.
         s.expect("{tag} AUTHENTICATE PLAIN")
             .reply("+ " + base64_encode("odd"))
             .expect(plain_message("alice", ""))
             .reply("{tag} OK");
       },
       true,
       {"Host1: success login on [127.0.0.1] with user [alice] auth [PLAIN]"}},
      {"XOAUTH2 direct",
       with([](LoginSetup& s) { s.oauthdirect = "tok-1"; }),
       xoauth2("alice", "tok-1", {"{tag} OK"}),
       true,
       {"Host1: success login on [127.0.0.1] with user [alice] auth [XOAUTH2]"}},
      {"XOAUTH2 uses the user, not authuser",
       with([](LoginSetup& s) {
         // The access-token value names no file, so it is sent as the token itself. The authuser
         // is ignored, because XOAUTH2 always carries the user.
         s.oauthaccesstoken = "tok-2";
         s.authuser = "admin";
       }),
       xoauth2("alice", "tok-2", {"{tag} OK"}),
       true,
       {"Host1: success login on [127.0.0.1] with user [alice] auth [XOAUTH2]"}},
      {"XOAUTH2 error challenge gets the bearer string again",
       with([](LoginSetup& s) { s.oauthdirect = "tok-1"; }),
       xoauth2("alice", "tok-1",
               {"+ " + base64_encode("{\"status\":\"401\"}"), "{tag} NO [AUTHENTICATIONFAILED] Invalid credentials"}),
       false,
       {"Host1 XOAUTH2 direct login failed: [AUTHENTICATIONFAILED] Invalid credentials"}},
      {"XOAUTH2 access token refused",
       with([](LoginSetup& s) { s.oauthaccesstoken = "/no/such/token/file"; }),
       xoauth2("alice", "/no/such/token/file", {"{tag} NO expired"}),
       false,
       {"Host1 XOAUTH2 accesstoken login failed: expired"}},
      {"empty oauthdirect still selects XOAUTH2",
       with([](LoginSetup& s) { s.oauthdirect = ""; }),
       xoauth2("alice", please, {"{tag} NO no token"}),
       false,
       {"Host1 XOAUTH2 direct login failed: no token"}},
      {"authmech XOAUTH2 without a token source",
       with([](LoginSetup& s) { s.authmech = "xoauth2"; }),
       xoauth2("alice", please, {"{tag} NO no token"}),
       false,
       {"Host1 XOAUTH2 direct login failed: no token"}},
  });
}

TEST(Login, EndlessChallengesAreCancelled) {
  struct Row {
    std::string authmech;
    std::optional<std::string> oauthdirect;
    std::string answer;  // base64, what every challenge gets
    std::string line;
  };
  // The first row has authmech LOGIN but an oauthdirect token, and XOAUTH2 is used: a direct token
  // overrides authmech. The second row has no token, so PLAIN is used.
  const Row rows[] = {
      {"LOGIN", "tok", bearer("alice", "tok"),
       "Host1 XOAUTH2 direct login failed: AUTHENTICATE command error: BAD cancelled"},
      {"PLAIN", std::nullopt, plain_message("alice", "pw"),
       "Host1 failure: Error login on [127.0.0.1] with user [alice] auth [PLAIN]: AUTHENTICATE command error: BAD "
       "cancelled"},
  };
  std::vector<Case> cases;
  for (const Row& r : rows) {
    LoginSetup s;
    s.authmech = r.authmech;
    s.oauthdirect = r.oauthdirect;
    // This mirrors the rule the first row shows: any oauthdirect value means XOAUTH2 goes on the
    // wire.
    std::string mech = r.oauthdirect ? "XOAUTH2" : r.authmech;
    // The name points into rows, which lives until run_cases below returns.
    cases.push_back({r.authmech.c_str(),
                     s,
                     [mech, answer = r.answer](Script& sc) {
                       sc.expect("{tag} AUTHENTICATE " + mech);
                       // Three challenges are each answered with the same answer. The fourth must
                       // be answered with the line "*", after which the server's BAD ends the
                       // exchange, and its text shows up in the failure line.
                       for (int i = 0; i < 3; ++i) sc.reply("+ ").expect(answer);
                       sc.reply("+ ").expect("*").reply("{tag} BAD cancelled");
                     },
                     false,
                     {r.line}});
  }
  run_cases(cases);
}

// Checks the raw bytes before base64 encoding. An empty token still yields "auth=Bearer " and both
// closing separators. Multi-byte UTF-8 in the user or token is passed through byte for byte.
TEST(Login, OauthBearerString) {
  struct Row {
    std::string user, token;
    std::string bytes;
  };
  const Row rows[] = {
      {"alice@example.org", "ya29.tok",
       std::string("user=alice@example.org\x01"
                   "auth=Bearer ya29.tok\x01\x01")},
      {"alice", "",
       std::string("user=alice\x01"
                   "auth=Bearer \x01\x01")},
      {"j\xc3\xb6rg", "t\xc3\xa9",
       std::string("user=j\xc3\xb6rg\x01"
                   "auth=Bearer t\xc3\xa9\x01\x01")},
  };
  // The user is streamed so that a failing row shows which input it was.
  for (const Row& r : rows) EXPECT_EQ(ImapConnection::_oauth2_bearer_string(r.user, r.token), r.bytes) << r.user;
}

TEST(Login, RefreshCommandRunsBeforeTheTokenFileIsRead) {
  std::string dir = testing::make_temp_dir();
  std::string file = dir + "/token";
  std::string count = dir + "/count";
  struct Row {
    const char* name;
    std::optional<std::string> command;  // {file} and {count} stand for the paths
    // The text is read as a file path when such a file exists; otherwise it is used as the token
    // itself.
    std::optional<std::string> source;
    std::string token;
    // This is how many times the command must have run, counted as lines appended to the count
    // file.
    int runs;
  };
  // The rows depend on their order. The first row writes the token file, and the next three read
  // "fresh" from that same file. The first row also shows that only the first line is taken,
  // without its trailing \r.
  const Row rows[] = {
      {"command rewrites the file", "printf 'fresh\\r\\nold\\n' > {file}; echo x >> {count}", file, "fresh", 1},
      {"failing command is ignored", "echo x >> {count}; exit 7", file, "fresh", 1},
      {"command that cannot run is ignored", "/no/such/program 2>/dev/null", file, "fresh", 0},
      {"empty command is not run", "", file, "fresh", 0},
      {"a text that names no file is the token", "echo x >> {count}", "plain-token", "plain-token", 1},
      {"no source", std::nullopt, std::nullopt, "please, give a value", 0},
  };
  for (const Row& r : rows) {
    // The count file is deleted first, so each row counts only its own runs.
    SCOPED_TRACE(r.name);
    ::unlink(count.c_str());
    // No server is needed here: _refresh_token works on an unconnected connection.
    ImapConnection conn({.host = "127.0.0.1", .port = 143, .user = "alice"});
    if (r.command) {
      std::string cmd = *r.command;
      for (auto [from, to] : {std::pair<std::string, std::string>{"{file}", file}, {"{count}", count}}) {
        // Each search starts again from the beginning. This ends because neither path contains a
        // placeholder.
        for (std::size_t p = cmd.find(from); p != std::string::npos; p = cmd.find(from))
          cmd.replace(p, from.size(), to);
      }
      conn.oauthrefreshcmd = cmd;
    }
    EXPECT_EQ(conn._refresh_token(r.source), r.token);
    // A missing count file reads as "", which means 0 runs.
    std::string runs = testing::read_file(count).value_or("");
    EXPECT_EQ(static_cast<int>(std::count(runs.begin(), runs.end(), '\n')), r.runs);
  }
}

// The refresh command stays in the engine's process group, so whoever ends
// the engine's group (the front-end's Cancel) ends the command as well.
TEST(Login, RefreshCommandRunsInTheEnginesProcessGroup) {
  std::string dir = testing::make_temp_dir();
  std::string group = dir + "/group";
  ImapConnection conn({.host = "127.0.0.1", .port = 143, .user = "alice"});
  // In the shell, $$ is the shell's own pid, and the fifth field of /proc/<pid>/stat is its
  // process group.
  conn.oauthrefreshcmd = "cut -d' ' -f5 /proc/$$/stat > " + group;  // the shell's process group
  conn._refresh_token(std::nullopt);
  // The group must equal the test's own process group, with echo's newline, so the shell was not
  // started in a new group.
  EXPECT_EQ(testing::read_file(group), std::to_string(::getpgrp()) + "\n");
}

// Both token sources are set, but the bearer carries the direct token. The refresh command still
// runs, exactly once, as the single "x\n" in the count file shows.
TEST(Login, DirectTokenWinsOverAccessTokenAndRefreshRunsOnce) {
  std::string dir = testing::make_temp_dir();
  std::string count = dir + "/count";
  Script s;
  s.greet().expect("{tag} AUTHENTICATE XOAUTH2").reply("+ ").expect(bearer("alice", "direct")).reply("{tag} OK");
  FakeImapServer server(s);
  LoginSetup setup;
  setup.oauthdirect = "direct";
  setup.oauthaccesstoken = "access";
  setup.oauthrefreshcmd = "echo x >> " + count;
  auto conn = make_conn(setup, server.port());
  ASSERT_TRUE(conn->connect());
  EXPECT_TRUE(conn->login());
  EXPECT_EQ(testing::read_file(count), "x\n");
  conn.reset();
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

// Without connect there is no socket. Login and each mechanism helper return false, and nothing is
// logged, not even at Debug level.
TEST(Login, WithoutClientNothingHappens) {
  LogCapture log(LogLevel::Debug);
  ImapConnection conn({.host = "127.0.0.1", .port = 143, .user = "alice", .password = "pw"});
  EXPECT_FALSE(conn.login());
  EXPECT_FALSE(conn._login_cram_md5());
  EXPECT_FALSE(conn._login_plain());
  EXPECT_FALSE(conn._login_xoauth2_direct());
  EXPECT_EQ(log.lines, std::vector<std::string>{});
}

// Failures of the transport while the answer is awaited are the caller's,
// whichever mechanism is on the way: a connection that ends before the
// server's verdict is a lost connection, never a refused login.
TEST(Login, TimeoutAndResetReachTheCaller) {
  // This is what login must do per row. timeout and socket_error mean an exception reaches the
  // caller; refused means login() returns false.
  enum Outcome { timeout, socket_error, refused };
  struct Row {
    const char* name;
    std::function<void(LoginSetup&)> setup;
    std::function<void(Script&)> steps;
    Outcome outcome;
  };
  // Returns a setup edit that only picks the mechanism name.
  auto mech = [](const char* name) { return [name](LoginSetup& s) { s.authmech = name; }; };
  // In the wait_close rows the server stays silent until the client closes, so the client's
  // 0.4-second timeout is what fires. The last row differs from the drop rows because the NO
  // arrives before the close.
  const Row rows[] = {
      {"LOGIN times out", mech("LOGIN"), [](Script& s) { s.expect("{tag} LOGIN {*}").wait_close(); }, timeout},
      {"LOGIN reset", mech("LOGIN"), [](Script& s) { s.expect("{tag} LOGIN {*}").reset(); }, socket_error},
      {"PLAIN times out", mech("PLAIN"),
       [](Script& s) { s.expect("{tag} AUTHENTICATE PLAIN").reply("+ ").expect("{*}").wait_close(); }, timeout},
      {"LOGIN answered by a closed connection", mech("LOGIN"), [](Script& s) { s.expect("{tag} LOGIN {*}").drop(); },
       socket_error},
      {"LOGIN cut inside its answer", mech("LOGIN"),
       [](Script& s) { s.expect("{tag} LOGIN {*}").send("{tag} OK [CAPABILITY IMAP4rev1 ").drop(); }, socket_error},
      {"LOGIN cut after an untagged line", mech("LOGIN"),
       [](Script& s) { s.expect("{tag} LOGIN {*}").reply("* CAPABILITY IMAP4rev1").drop(); }, socket_error},
      {"PLAIN cut inside its answer", mech("PLAIN"),
       [](Script& s) { s.expect("{tag} AUTHENTICATE PLAIN").reply("+ ").expect("{*}").send("{tag} O").drop(); },
       socket_error},
      {"PLAIN cut before its challenge", mech("PLAIN"),
       [](Script& s) { s.expect("{tag} AUTHENTICATE PLAIN").drop(); }, socket_error},
      {"CRAM-MD5 cut inside its answer", mech("CRAM-MD5"),
       [](Script& s) {
         s.expect("{tag} AUTHENTICATE CRAM-MD5").reply("+ " + kCramChallenge).expect("{*}").send("{tag} OK").drop();
       },
       socket_error},
      {"XOAUTH2 cut inside its answer", [](LoginSetup& s) { s.oauthdirect = "tok"; },
       [](Script& s) { s.expect("{tag} AUTHENTICATE XOAUTH2").reply("+ ").expect("{*}").send("{tag} NO [").drop(); },
       socket_error},
      {"PROXYAUTH cut inside its answer",
       [](LoginSetup& s) {
         s.authuser = "admin";
         s.proxyauth = true;
       },
       [](Script& s) { s.on("{tag} LOGIN admin {*}", {"{tag} OK"}).expect("{tag} PROXYAUTH alice").send("{ta").drop(); },
       socket_error},
      {"fallback after a plain-text refusal cut at its CAPABILITY", mech("LOGIN"),
       [](Script& s) { s.on("{tag} LOGIN {*}", {"{tag} " + kPrivacy}).expect("{tag} CAPABILITY").drop(); },
       socket_error},
      {"LOGIN refused, then the connection closed", mech("LOGIN"),
       [](Script& s) { s.on("{tag} LOGIN {*}", {"{tag} NO [AUTHENTICATIONFAILED] nope"}).drop(); }, refused},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Script s;
    s.greet();
    r.steps(s);
    FakeImapServer server(s);
    LoginSetup setup;
    // This is set before the row's own edit, so a row could still change it.
    setup.timeout = 0.4;
    r.setup(setup);
    auto conn = make_conn(setup, server.port());
    ASSERT_TRUE(conn->connect());
    LogCapture log(LogLevel::Info);
    switch (r.outcome) {
      case timeout:
        EXPECT_THROW(conn->login(), ImapTimeout);
        break;
      case socket_error:
        EXPECT_THROW(conn->login(), SocketError);
        // A lost connection must log no verdict at all: neither success, nor the failure line, nor
        // an XOAUTH2 "login failed" line.
        for (const std::string& line : log.lines) {
          EXPECT_EQ(line.find("success login"), std::string::npos) << line;
          EXPECT_EQ(line.find("failure: Error login"), std::string::npos) << line;
          EXPECT_EQ(line.find("login failed"), std::string::npos) << line;
        }
        break;
      case refused:
        EXPECT_FALSE(conn->login());
        // The refusal case logs exactly two lines: the clear-text warning for LOGIN over a plain
        // connection, then the failure line.
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[0], kClearTextWarning);
        // This prefix test leaves the server text open, since the failure line's reason follows
        // the colon.
        EXPECT_EQ(log.lines[1].rfind("Host1 failure: Error login on [127.0.0.1] with user [alice] auth [LOGIN]: ", 0),
                  0u);
        break;
    }
    conn.reset();
    EXPECT_TRUE(server.wait());
  }
}

TEST(Login, NoSecretInLogOrTrace) {
  const std::string password = "s3cr3t-pw";
  // The non-ASCII bytes make the client send the password as a literal, as the next case's script
  // expects.
  const std::string password8 = "p\xc3\xa4ss-s3cr3t";
  const std::string token = "tok-s3cr3t";
  std::vector<Case> cases = {
      {"LOGIN",
       with([&](LoginSetup& s) {
         s.password = password;
         s.authuser = "admin";
         s.proxyauth = true;
       }),
       [&](Script& s) {
         s.on("{tag} LOGIN admin \"" + password + "\"", {"{tag} OK"}).on("{tag} PROXYAUTH alice", {"{tag} OK"});
       },
       true,
       {}},
      {"LOGIN with a literal password",
       with([&](LoginSetup& s) { s.password = password8; }),
       [&](Script& s) {
         // The client announces a literal of the password's byte length and waits for "+ go". The
         // server then reads that many bytes, and the rest of the command line must be empty.
         s.on("{tag} LOGIN alice {" + std::to_string(password8.size()) + "}", {"+ go"})
             .expect_literal(password8.size())
             .on("", {"{tag} OK"});
       },
       true,
       {}},
      {"PLAIN fallback over TLS",
       with([&](LoginSetup& s) {
         s.password = password;
         s.tls = true;
       }),
       [&](Script& s) {
         s.on("{tag} LOGIN alice {*}", {"{tag} " + kPrivacy})
             .on("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1", "{tag} OK"})
             .expect("{tag} AUTHENTICATE PLAIN")
             .reply("+ ")
             .expect(plain_message("alice", password))
             .reply("{tag} OK");
       },
       true,
       {}},
      {"CRAM-MD5",
       with([&](LoginSetup& s) {
         s.password = password;
         s.authmech = "CRAM-MD5";
       }),
       [](Script& s) {
         s.expect("{tag} AUTHENTICATE CRAM-MD5").reply("+ " + kCramChallenge).expect("{*}").reply("{tag} OK");
       },
       true,
       {}},
      {"XOAUTH2",
       with([&](LoginSetup& s) { s.oauthdirect = token; }),
       [&](Script& s) {
         s.expect("{tag} AUTHENTICATE XOAUTH2")
             .reply("+ ")
             .expect(bearer("alice", token))
             .reply("+ " + base64_encode("{\"status\":\"401\"}"))
             .expect(bearer("alice", token))
             .reply("{tag} NO refused");
       },
       false,
       {}},
  };
  // Encoded forms are listed too, since a trace could show the base64 answer rather than the raw
  // secret.
  const std::vector<std::string> secrets = {password, password8, token, bearer("alice", token),
                                            plain_message("alice", password)};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Turning on the protocol trace, together with Debug capture, puts every line sent and
    // received into the log being searched.
    c.setup.debug_imap = true;
    Script s;
    if (c.setup.tls) s.tls();
    s.greet();
    c.steps(s);
    FakeImapServer server(s);
    LogCapture log(LogLevel::Debug);
    auto conn = make_conn(c.setup, server.port());
    ASSERT_TRUE(conn->connect());
    EXPECT_EQ(conn->login(), c.ok);
    conn.reset();
    EXPECT_TRUE(server.wait());
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
    std::string all;
    for (const std::string& line : log.lines) all += line + "\n";
    // The first tag A0001 must appear as a sent trace line. Without it the secret search below
    // could pass only because nothing was traced.
    EXPECT_NE(all.find("> A0001 "), std::string::npos) << "no trace in\n" << all;
    // Every secret, raw or encoded, is searched for in the whole joined log, and the log is
    // printed when one is found.
    for (const std::string& secret : secrets)
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  }
}

}  // namespace
}  // namespace tidewell
