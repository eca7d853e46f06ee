// test-label: imap
#include "engine/imap/imap_client.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/imap/deflate_stream.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/tcp_stream.hpp"
#include "support/fake_imap_server.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::Script;

// Connects over loopback to the fake server's port. The default limit is 5 seconds;
// CompressRoundTrip passes std::nullopt to wait without any limit.
std::unique_ptr<ImapClient> connect_to(const FakeImapServer& server, Timeout timeout = 5s) {
  return ImapClient::connect("127.0.0.1", server.port(), timeout);
}

// Logs in on a fresh script.
Script logged_in() {
  // Greets with the default greeting and answers only the exact line LOGIN alice "pw" with a
  // tagged OK. {tag} in a script line stands for whatever tag the client sent, so the LOGIN that
  // follows a connect takes A0001 and later commands count on from there.
  Script s;
  s.greet().on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"});
  return s;
}

std::string line_of(const Item& item) { return item ? item->line : "<none>"; }

// Waits for the server to finish its scripts and asserts that no step mismatched. Scripts ending
// in wait_close need the client reset first so the server sees the close, which is why most tests
// call c.reset() before this.
void expect_server_ok(FakeImapServer& server) {
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
}

// Runs f and returns the what() of an exception of type E or of a type derived from it; any other
// exception propagates. If f returns normally the result is "<no error>", so an expectation on the
// error text still fails with a visible value.
template <typename E, typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(ImapClient, Greetings) {
  struct Case {
    std::string greeting;
    std::string outcome;  // state name, or the error text
  };
  // Each case gets its own scripted connection, served in order to the successive connects in the
  // loop below. The BYE and non-IMAP greetings make connect throw ImapAbort, and that message
  // becomes the outcome.
  const Case cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hello", "NONAUTH"},
      {"* PREAUTH welcome back", "AUTH"},
      {"* BYE too many connections", "socket error: EOF (server said BYE: too many connections)"},
      {"HTTP/1.1 400 Bad Request", "protocol error: unexpected greeting: HTTP/1.1 400 Bad Request"},
  };
  std::vector<Script> scripts;
  for (const Case& c : cases) scripts.push_back(Script().greet(c.greeting));
  // A sixth script drops the connection without greeting; the connect after the loop reaches it
  // and gets a bare EOF.
  scripts.push_back(Script().drop());
  FakeImapServer server(std::move(scripts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    std::string outcome;
    try {
      auto client = connect_to(server);
      // The state is read only when connect returned. OK gives NONAUTH and PREAUTH gives AUTH.
      outcome = state_name(client->state());
      if (c.outcome == "NONAUTH") {
        // greeting() keeps the text after "* ". The CAPABILITY response code inside it is also
        // filed under untagged(), keyed by code name, with the rest of the code as its line.
        EXPECT_EQ(client->greeting(), "OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hello");
        ASSERT_EQ(client->untagged().count("CAPABILITY"), 1u);
        EXPECT_EQ(line_of(client->untagged().at("CAPABILITY")[0]), "IMAP4rev1 AUTH=PLAIN");
      }
    } catch (const ImapAbort& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
  // This seventh connect, after the five-case loop, is served the script that drops.
  EXPECT_EQ(error_text<ImapAbort>([&] { connect_to(server); }), "socket error: EOF");
  expect_server_ok(server);
}

TEST(ImapClient, LoginQuotesThePasswordAndReportsRefusals) {
  struct Case {
    std::string user, password;
    std::vector<std::string> wire;  // what the server must receive
    std::string answer;
    std::string outcome;  // state after, or the error text
  };
  // Five bytes: p, a two-byte UTF-8 letter, ss. Eight-bit bytes cannot go in a quoted string, so
  // this password travels as the literal {5}.
  const std::string eight_bit = "p\xc3\xa4ss";
  // The wire column lists what the server sees. A "+ " entry is the server's continuation reply,
  // "#n" means n raw literal bytes, and "" is the empty remainder of the command line after the
  // literal. A quote and a backslash in the password are each escaped with a backslash; a user
  // name with a space is quoted, a plain one is not.
  const Case cases[] = {
      {"alice", "secret", {"{tag} LOGIN alice \"secret\""}, "{tag} OK done", "AUTH"},
      {"alice", "pa\"ss\\wd", {"{tag} LOGIN alice \"pa\\\"ss\\\\wd\""}, "{tag} OK done", "AUTH"},
      {"john doe", "", {"{tag} LOGIN \"john doe\" \"\""}, "{tag} OK done", "AUTH"},
      {"alice", eight_bit, {"{tag} LOGIN alice {5}", "+ go", "#5", ""}, "{tag} OK done", "AUTH"},
      {"alice", "x",
       {"{tag} LOGIN alice \"x\""},
       "{tag} NO [PRIVACYREQUIRED] Plaintext authentication disallowed",
       "[PRIVACYREQUIRED] Plaintext authentication disallowed"},
      {"alice", "x", {"{tag} LOGIN alice \"x\""}, "{tag} BAD syntax", "LOGIN command error: BAD syntax"},
  };
  std::vector<Script> scripts;
  for (const Case& c : cases) {
    Script s;
    s.greet();
    for (const std::string& w : c.wire) {
      // rfind(prefix, 0) == 0 is a starts-with test: only a match at position 0 counts.
      if (w.rfind("+ ", 0) == 0) {
        s.reply(w);
      } else if (w.rfind("#", 0) == 0) {
        // "#5" becomes expect_literal(5).
        s.expect_literal(std::stoul(w.substr(1)));
      } else {
        s.expect(w);
      }
    }
    s.reply(c.answer);
    scripts.push_back(std::move(s));
  }
  FakeImapServer server(std::move(scripts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.password);
    auto client = connect_to(server);
    std::string outcome;
    try {
      // OK returns the Reply. NO and BAD throw ImapError: for NO the message is the server's text
      // alone, for BAD it is prefixed with "LOGIN command error:".
      Reply r = client->login(c.user, c.password);
      EXPECT_EQ(r.status, "OK");
      EXPECT_EQ(r.text(), "done");
      outcome = state_name(client->state());
    } catch (const ImapError& e) {
      outcome = e.what();
      // A refused login is not an ImapAbort. The connection stays usable and NONAUTH, unlike the
      // drops in DropsAndOddResponses.
      EXPECT_FALSE(dynamic_cast<const ImapAbort*>(&e));
      EXPECT_EQ(client->state(), ImapState::nonauth);
      EXPECT_FALSE(client->broken());
    }
    EXPECT_EQ(outcome, c.outcome);
  }
  expect_server_ok(server);
  // received(3) holds the lines of the fourth connection, the eight-bit case. Index 0 is the LOGIN
  // line ending in {5}, and index 1 is the literal, sent byte for byte.
  EXPECT_EQ(server.received(3).at(1), eight_bit);
}

TEST(ImapClient, CollectsDataOfTheCommandsKind) {
  Script s = logged_in();
  s.on("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1 COMPRESS=DEFLATE", "{tag} OK"})
      .on("{tag} LIST \"\" *",
          {"* LIST (\\HasNoChildren) \"/\" \"INBOX\"", "* 4 EXISTS", "* LIST () \"/\" {5}", "a\"b c",
           "{tag} OK listed"})
      .on("{tag} SELECT \"INBOX\"",
          {"* FLAGS (\\Seen)", "* 172 EXISTS", "* OK [UIDVALIDITY 3857529045] UIDs valid",
           "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH", "{tag} OK"})
      .on("{tag} UID FETCH 5 (FLAGS RFC822)",
          {"* 1 FETCH (FLAGS (\\Seen) UID 5 RFC822 {7}", "Hi\r\nyou)", "* 3 FETCH (FLAGS (\\Deleted))",
           "{tag} OK fetched"})
      .on("{tag} UID STORE 5 +FLAGS.SILENT (\\Deleted)", {"{tag} OK stored"})
      .on("{tag} CREATE \"Work\"", {"{tag} NO [ALREADYEXISTS] Mailbox exists"})
      .on("{tag} GETQUOTAROOT \"INBOX\"",
          {"* QUOTAROOT INBOX \"\"", "* QUOTA \"\" (STORAGE 512 1024)", "{tag} OK"})
      .on("{tag} APPEND \"INBOX\" {2}", {"+ ok"})
      .expect_literal(2)
      .on("", {"{tag} OK [APPENDUID 7 42] Append completed."})
      .on("{tag} EXPUNGE", {"* 3 EXPUNGE", "{tag} OK"})
      .on("{tag} NOOP", {"{tag} OK nothing new"})
      .on("{tag} LSUB \"\" \"*\"", {"{tag} OK"})
      .on("{tag} LOGOUT", {"* BYE see you", "{tag} OK bye"});
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->login("alice", "pw");

  // data holds only untagged lines of the command's own kind, with "* CAPABILITY " stripped.
  Reply r = c->capability();
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(line_of(r.data[0]), "IMAP4rev1 COMPRESS=DEFLATE");

  // The LIST with a literal name yields three items. The line ending in {5} carries the 5-byte
  // literal a"b c, and the empty remainder after the literal comes as a third item with continues
  // set. The interleaved EXISTS goes to untagged() instead.
  r = c->list();
  ASSERT_EQ(r.data.size(), 3u);
  EXPECT_EQ(line_of(r.data[0]), "(\\HasNoChildren) \"/\" \"INBOX\"");
  EXPECT_EQ(r.data[1]->line, "() \"/\" {5}");  // a name sent as a literal: a pair
  EXPECT_EQ(r.data[1]->literal, "a\"b c");
  EXPECT_TRUE(r.data[2]->continues);
  EXPECT_EQ(r.data[2]->line, "");
  EXPECT_EQ(line_of(c->untagged().at("EXISTS")[0]), "4");  // other kinds are kept aside

  // select takes an already quoted name; its data is the EXISTS count. The UIDVALIDITY code of an
  // untagged OK is filed under its code name.
  r = c->select("\"INBOX\"");
  EXPECT_EQ(c->state(), ImapState::selected);
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(line_of(r.data[0]), "172");
  EXPECT_EQ(line_of(c->untagged().at("UIDVALIDITY")[0]), "3857529045");
  // untagged() is cleared when each command starts, so the LIST's entries are gone.
  EXPECT_EQ(c->untagged().count("LIST"), 0u);  // each command starts afresh

  // The subcommand is upper-cased on the wire (the script expects UID SEARCH). A SEARCH with no
  // hits still gives one item with an empty line.
  r = c->uid("search", {"ALL"});
  ASSERT_EQ(r.data.size(), 1u);
  EXPECT_EQ(line_of(r.data[0]), "");

  // Items keep the message number ("1 (…"). The text after the 7-byte literal, ")", comes as its
  // own item. fetch_messages regroups the three items into two messages and exposes RFC822 as the
  // literal text.
  r = c->uid("FETCH", {"5", "(FLAGS RFC822)"});
  ASSERT_EQ(r.data.size(), 3u);
  EXPECT_EQ(r.data[0]->line, "1 (FLAGS (\\Seen) UID 5 RFC822 {7}");
  EXPECT_EQ(r.data[0]->literal, "Hi\r\nyou");
  EXPECT_EQ(r.data[1]->line, ")");
  EXPECT_EQ(r.data[2]->line, "3 (FLAGS (\\Deleted))");
  std::vector<FetchMessage> msgs = fetch_messages(r.data);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].find("RFC822")->text, "Hi\r\nyou");

  r = c->uid("STORE", {"5", "+FLAGS.SILENT", "(\\Deleted)"});
  EXPECT_EQ(r.status, "OK");
  ASSERT_EQ(r.data.size(), 1u);
  // No FETCH came back for the silent STORE, so data holds a single empty item rather than
  // nothing.
  EXPECT_FALSE(r.data[0]);  // no FETCH came: one none item

  // A NO to CREATE returns a Reply; only BAD raises.
  r = c->create("\"Work\"");
  EXPECT_EQ(r.status, "NO");
  EXPECT_EQ(r.text(), "[ALREADYEXISTS] Mailbox exists");

  // Both the QUOTAROOT and QUOTA lines land in data, each with its keyword stripped.
  r = c->getquotaroot("\"INBOX\"");
  ASSERT_EQ(r.data.size(), 2u);
  EXPECT_EQ(line_of(r.data[0]), "INBOX \"\"");
  EXPECT_EQ(line_of(r.data[1]), "\"\" (STORAGE 512 1024)");

  // Empty flags and date are left out of the command line (APPEND "INBOX" {2}). The APPENDUID code
  // of the tagged OK is filed under untagged().
  r = c->append("\"INBOX\"", "", "", "ok");
  EXPECT_EQ(r.text(), "[APPENDUID 7 42] Append completed.");
  EXPECT_EQ(line_of(c->untagged().at("APPENDUID")[0]), "7 42");

  EXPECT_EQ(line_of(c->expunge().data[0]), "3");
  EXPECT_EQ(c->noop().text(), "nothing new");
  r = c->lsub("\"\"", "\"*\"");
  EXPECT_EQ(r.status, "OK");
  EXPECT_FALSE(r.data[0]);

  EXPECT_EQ(c->logout().status, "OK");
  EXPECT_EQ(c->state(), ImapState::logout);
  // After LOGOUT the state check refuses SELECT before anything is sent.
  EXPECT_EQ(error_text<ImapError>([&] { c->select("\"INBOX\""); }),
            "command SELECT illegal in state LOGOUT, only allowed in states AUTH, SELECTED");
  // The script has nothing after LOGOUT, so this second logout sends nothing and reports BYE.
  EXPECT_EQ(c->logout().status, "BYE");  // a second logout is harmless
  expect_server_ok(server);
}

TEST(ImapClient, StateAndArgumentChecksSendNothing) {
  Script s;
  s.greet().on("{tag} NOOP", {"{tag} OK still here"});
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  EXPECT_EQ(error_text<ImapError>([&] { c->select("\"INBOX\""); }),
            "command SELECT illegal in state NONAUTH, only allowed in states AUTH, SELECTED");
  EXPECT_EQ(error_text<ImapError>([&] { c->uid("FETCH", {"1", "(FLAGS)"}); }),
            "command UID illegal in state NONAUTH, only allowed in states SELECTED");
  // A CR or LF inside an argument would end the line early and smuggle in a second command, as the
  // DELETE in the first case shows. Each is refused with ImapError.
  for (const char* bad : {"a\r\nA2 DELETE INBOX", "a\nb", "a\rb"}) {
    EXPECT_THROW(c->command("ID", {bad}), ImapError) << bad;
  }
  // The string is built with an explicit length, since a plain literal would stop at the NUL.
  EXPECT_THROW(c->command("ID", {std::string("a\0b", 3)}), ImapError);
  EXPECT_THROW(c->command("STARTTLS"), ImapError);
  EXPECT_FALSE(c->broken());
  // The refused calls also used up no tag: the server's only line is A0001 NOOP.
  EXPECT_EQ(c->noop().text(), "still here");  // nothing of the refused commands reached the server
  c.reset();
  expect_server_ok(server);
  EXPECT_EQ(server.received(), std::vector<std::string>{"A0001 NOOP"});
}

TEST(ImapClient, AppendWaitsForContinuation) {
  Script s = logged_in();
  // 16 is the size after crlf_normalise. The body "a\nb\rc\r\nd\r\r\n\n" becomes four lines a, b,
  // c, d (3 bytes each with CRLF) plus two empty CRLFs: 12 + 4 = 16. The bare flag \Seen is sent
  // wrapped in parentheses and the date is quoted.
  s.on("{tag} APPEND \"INBOX\" (\\Seen) \"14-Mar-2026 09:05:07 +0100\" {16}", {"+ Ready"})
      .expect_literal(16)
      .on("", {"{tag} OK [APPENDUID 1 9] done"})
      // Refused before "+": the message must never be sent, so the next
      // line the server reads is the next command.
      .on("{tag} APPEND \"Nope\" (\\Seen \\Flagged) {3}", {"{tag} NO [TRYCREATE] no such mailbox"})
      .on("{tag} NOOP", {"{tag} OK"})
      .on("{tag} APPEND \"Big\" {4}", {"{tag} BAD too big"})
      .on("{tag} NOOP", {"{tag} OK"});
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->login("alice", "pw");
  Reply r = c->append("\"INBOX\"", "\\Seen", "14-Mar-2026 09:05:07 +0100", "a\nb\rc\r\nd\r\r\n\n");
  EXPECT_EQ(r.status, "OK");
  // Flags already in parentheses go as they are. The NO arrives before any "+", so the three bytes
  // are never sent and the NOOP is the next line the server reads.
  r = c->append("\"Nope\"", "(\\Seen \\Flagged)", "", "abc");
  EXPECT_EQ(r.status, "NO");
  EXPECT_EQ(r.text(), "[TRYCREATE] no such mailbox");
  c->noop();
  // A BAD before the continuation raises ImapError prefixed with "APPEND command error:", and the
  // connection stays usable for the NOOP.
  EXPECT_EQ(error_text<ImapError>([&] { c->append("\"Big\"", "", "", "abcd"); }),
            "APPEND command error: BAD too big");
  c->noop();
  c.reset();
  expect_server_ok(server);
  // Index 0 is LOGIN and index 1 the APPEND line, so index 2 is the normalised literal.
  EXPECT_EQ(server.received().at(2), "a\r\nb\r\nc\r\nd\r\n\r\n\r\n");
}

TEST(ImapClient, LiteralMailboxArgument) {
  // 9 bytes: Entw, a two-byte ü, rfe. quote_mailbox turns eight-bit names into a literal and
  // escapes a quote and a backslash inside a quoted string.
  const std::string name = "Entw\xc3\xbcrfe";
  Script s = logged_in();
  s.on("{tag} SELECT {9}", {"+ go"})
      .expect_literal(9)
      .on("", {"* 0 EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} CREATE \"a\\\"b\\\\c\"", {"{tag} OK"})
      .on("{tag} RENAME {9}", {"+ go"})
      .expect_literal(9)
      .on(" \"Old\"", {"{tag} OK renamed"});
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->login("alice", "pw");
  EXPECT_EQ(line_of(c->select(quote_mailbox(name)).data[0]), "0");
  EXPECT_EQ(c->create(quote_mailbox("a\"b\\c")).status, "OK");
  // A literal in the middle of a command: the rest follows the literal.
  EXPECT_EQ(c->command("RENAME", {quote_mailbox(name), quote_mailbox("Old")}).text(), "renamed");
  c.reset();
  expect_server_ok(server);
  // The literal name arrives byte for byte as the server's third line.
  EXPECT_EQ(server.received().at(2), name);
}

TEST(ImapClient, AuthenticateChallengeLoop) {
  struct Case {
    std::vector<std::string> challenges;  // what the server sends, decoded
    std::string answer;                   // the tagged answer
    std::string outcome;
  };
  // The first case sends two challenges, the first of them empty. The NO case's challenge carries
  // an error the callback still answers. A callback returning nullopt makes the client send "*",
  // and the server's BAD then raises.
  const Case cases[] = {
      {{"", "second"}, "{tag} OK welcome", "AUTH"},
      {{"{\"status\":\"401\"}"}, "{tag} NO [AUTHENTICATIONFAILED] Invalid credentials",
       "[AUTHENTICATIONFAILED] Invalid credentials"},
      {{"cancel"}, "{tag} BAD cancelled", "AUTHENTICATE command error: BAD cancelled"},
  };
  std::vector<Script> scripts;
  for (const Case& c : cases) {
    Script s;
    s.greet().expect("{tag} AUTHENTICATE XOAUTH2");
    for (const std::string& ch : c.challenges) {
      // Challenges are base64 on the wire; the callback sees them decoded, and its answer is
      // encoded before it is sent.
      s.reply("+ " + base64_encode(ch));
      // The literal is split after \x01 because a hex escape swallows every following hex digit,
      // and 'a' is one. Written as one piece, \x01a would be a single escape.
      s.expect(ch == "cancel" ? "*" : base64_encode("user=a\x01" "auth=Bearer t\x01\x01"));
    }
    s.reply(c.answer);
    scripts.push_back(std::move(s));
  }
  FakeImapServer server(std::move(scripts));
  for (const Case& tc : cases) {
    std::vector<std::string> seen;
    auto c = connect_to(server);
    std::string outcome;
    try {
      // Every decoded challenge is recorded, so seen must equal the challenges in the order sent.
      c->authenticate("XOAUTH2", [&](const std::string& challenge) -> std::optional<std::string> {
        seen.push_back(challenge);
        if (challenge == "cancel") return std::nullopt;
        return std::string("user=a\x01" "auth=Bearer t\x01\x01");
      });
      outcome = state_name(c->state());
    } catch (const ImapError& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, tc.outcome);
    EXPECT_EQ(seen, tc.challenges);
  }
  expect_server_ok(server);
}

// The server answers the timed-out NOOP only once the test saw the next
// command refused: that one was never sent, and the late answer never read.
// The greeting and login wait without a limit, so only the NOOP can time out,
// however slowly the test runs.
TEST(ImapClient, TimeOutClosesTheConnectionForGood) {
  testing::Gate refused;
  Script s = logged_in();
  // The NOOP gets no answer until the gate opens, so reading its answer must run out of time.
  s.on("{tag} NOOP", {}).await(refused).reply("{tag} OK late answer").wait_close();
  FakeImapServer server(std::move(s));
  // The socket is opened without a limit and only given one after login. The greeting and LOGIN
  // therefore cannot time out, however slowly the test runs.
  auto tcp = TcpStream::connect("127.0.0.1", server.port(), std::nullopt);
  TcpStream* socket = tcp.get();
  auto c = std::make_unique<ImapClient>(std::move(tcp));
  c->login("alice", "pw");
  socket->set_timeout(250ms);
  try {
    c->noop();
    ADD_FAILURE() << "no time-out";
  } catch (const ImapError&) {
    ADD_FAILURE() << "a time-out must not look like a protocol error";
  } catch (const ImapTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "timed out");
  }
  EXPECT_TRUE(c->broken());
  // Once broken, the client refuses further commands without touching the socket, so no A0003 ever
  // reaches the server.
  EXPECT_EQ(error_text<ImapAbort>([&] { c->noop(); }),
            "socket error: connection closed after an earlier failure");
  // The late answer is released only after the refusal above, so the client can never have read
  // it.
  refused.open();
  c.reset();
  expect_server_ok(server);
  EXPECT_EQ(server.received(), (std::vector<std::string>{"A0001 LOGIN alice \"pw\"", "A0002 NOOP"}));
}

// A session with INBOX selected.
Script selected() {
  // PREAUTH skips login, so SELECT "INBOX" takes A0001 in every script built on this.
  Script s;
  s.greet("* PREAUTH ready").on("{tag} SELECT \"INBOX\"", {"* 1 EXISTS", "{tag} OK selected"});
  return s;
}

TEST(ImapClient, DropsAndOddResponsesAbort) {
  const std::string fetch = "{tag} UID FETCH 1 (RFC822)";
  // The drop mid-literal reports how much came: "From: x" is 7 of the 100 announced bytes. The
  // BYE's text is appended to the EOF message. A line with a stray tag is rejected, and a control
  // byte in an odd line is shown as '?'.
  const std::vector<std::pair<Script, std::string>> cases = {
      {selected().on(fetch, {}).send("* 1 FETCH (RFC822 {100}\r\nFrom: x").drop(),
       "socket error: EOF in a literal (7 of 100 bytes)"},
      {selected().on(fetch, {}).drop(), "socket error: EOF"},
      {selected().on(fetch, {"* BYE idle too long"}).drop(), "socket error: EOF (server said BYE: idle too long)"},
      {selected().on(fetch, {"A9999 OK stray"}), "protocol error: unexpected response: A9999 OK stray"},
      {selected().on(fetch, {"what\x01 is this"}), "protocol error: unexpected response: what? is this"},
  };
  std::vector<Script> scripts;
  for (const auto& c : cases) scripts.push_back(c.first);
  FakeImapServer server(std::move(scripts));
  // The cases connect in the same order the scripts were queued.
  for (const auto& [script, error] : cases) {
    auto c = connect_to(server);
    c->select("\"INBOX\"");
    EXPECT_EQ(error_text<ImapAbort>([&] { c->uid("FETCH", {"1", "(RFC822)"}); }), error);
    EXPECT_TRUE(c->broken());
    EXPECT_THROW(c->noop(), ImapAbort);
    // logout on a broken connection returns BYE instead of raising.
    EXPECT_EQ(c->logout().status, "BYE");  // never raises
  }
  expect_server_ok(server);
}

TEST(ImapClient, ReadOnlySelect) {
  Script s = selected();
  s.on("{tag} SELECT \"Shared\"", {"* 5 EXISTS", "{tag} OK [READ-ONLY] opened"})
      .on("{tag} EXAMINE \"Shared\"", {"* 5 EXISTS", "{tag} OK [READ-ONLY] opened"})
      .on("{tag} SELECT \"Gone\"", {"{tag} NO no such mailbox"});
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->select("\"INBOX\"");
  // A plain SELECT answered READ-ONLY throws ImapReadOnly. Passing true asks for read-only, and
  // the script shows EXAMINE goes out instead.
  EXPECT_EQ(error_text<ImapReadOnly>([&] { c->select("\"Shared\""); }), "\"Shared\" is not writable");
  EXPECT_EQ(line_of(c->select("\"Shared\"", true).data[0]), "5");
  EXPECT_EQ(c->select("\"Gone\"").status, "NO");
  // The failed SELECT of "Gone" leaves the earlier selection dropped and the state AUTH.
  EXPECT_EQ(c->state(), ImapState::auth);  // a failed SELECT leaves nothing selected
  c.reset();
  expect_server_ok(server);
}

// A pipeline's answers, each with its own data: also when the server
// answers a FETCH alongside the SEARCH before it (its lines come before the
// SEARCH has completed), and without a READ-ONLY of one SELECT spilling
// into the next. Sent on two connections before either is read, each in
// its two halves.
TEST(ImapClient, PipelineGivesEachCommandItsOwnAnswer) {
  Script s1 = selected();  // A0001 SELECT "INBOX"
  // All three commands are expected before any reply, so the client must send them without
  // waiting. The FETCH lines come before the SEARCH's tagged OK, yet each goes to its command by
  // kind.
  s1.expect("A0002 SELECT \"Box\"")
      .expect("A0003 UID SEARCH ALL")
      .expect("A0004 UID FETCH 1:* (UID FLAGS)")
      .reply("* 2 EXISTS")
      .reply("A0002 OK [READ-WRITE] selected")
      .reply("* SEARCH 1 2")
      .reply("* 1 FETCH (UID 1 FLAGS (\\Seen))")
      .reply("* 2 FETCH (UID 2 FLAGS ())")
      .reply("A0003 OK searched")
      .reply("A0004 OK fetched");
  Script s2 = selected();
  s2.expect("A0002 SELECT \"Shared\"")
      .expect("A0003 SELECT \"Mine\"")
      .reply("A0002 OK [READ-ONLY] opened")
      .reply("A0003 OK [READ-WRITE] opened");
  FakeImapServer server1(std::move(s1));
  FakeImapServer server2(std::move(s2));
  auto c1 = connect_to(server1);
  auto c2 = connect_to(server2);
  c1->select("\"INBOX\"");
  c2->select("\"INBOX\"");
  // A Queued is name, arguments and the kind of untagged data to collect; the SELECTs collect
  // none.
  ImapClient::Pipelined sent1 = c1->pipeline_send({{"SELECT", {"\"Box\""}, ""},
                                                    {"UID", {"SEARCH", "ALL"}, "SEARCH"},
                                                    {"UID", {"FETCH", "1:*", "(UID FLAGS)"}, "FETCH"}});
  // Both pipelines are sent before either is read, and they are waited on in the reverse order.
  ImapClient::Pipelined sent2 = c2->pipeline_send({{"SELECT", {"\"Shared\""}, ""}, {"SELECT", {"\"Mine\""}, ""}});
  std::vector<Reply> r2 = c2->pipeline_wait(std::move(sent2));
  std::vector<Reply> r1 = c1->pipeline_wait(std::move(sent1));

  ASSERT_EQ(r1.size(), 3u);
  EXPECT_EQ(r1[0].status, "OK");
  ASSERT_EQ(r1[1].data.size(), 1u);
  EXPECT_EQ(line_of(r1[1].data[0]), "1 2");
  ASSERT_EQ(r1[2].data.size(), 2u);
  EXPECT_EQ(line_of(r1[2].data[0]), "1 (UID 1 FLAGS (\\Seen))");
  EXPECT_EQ(line_of(r1[2].data[1]), "2 (UID 2 FLAGS ())");
  ASSERT_EQ(r2.size(), 2u);
  // In a pipeline a READ-ONLY answer to a plain SELECT becomes status NO rather than an exception.
  // The next SELECT's READ-WRITE then gives OK.
  EXPECT_EQ(r2[0].status, "NO");  // read-only where read-write was asked
  EXPECT_EQ(r2[1].status, "OK");
  EXPECT_EQ(c2->state(), ImapState::selected);
  c1.reset();
  c2.reset();
  expect_server_ok(server1);
  expect_server_ok(server2);
}

// Two folders' pipelines in flight on one connection, then a command of
// its own: the command first reads both pipelines' answers and keeps them,
// each pipeline gets its own data whichever is waited for first, and the
// last SELECT sent is the one the connection has.
TEST(ImapClient, PipelinesInFlightKeepTheirAnswersAcrossAnotherCommand) {
  Script s = selected();  // A0001 SELECT "INBOX"
  s.expect("A0002 SELECT \"a\"")
      .expect("A0003 UID SEARCH ALL")
      .expect("A0004 SELECT \"b\"")
      .expect("A0005 UID SEARCH ALL")
      .reply("A0002 OK [READ-WRITE] selected")
      .reply("* SEARCH 1 2")
      .reply("A0003 OK searched")
      .reply("A0004 OK [READ-WRITE] selected")
      .reply("* SEARCH 7")
      .reply("A0005 OK searched")
      .expect("A0006 UID STORE 1 FLAGS.SILENT (\\Seen)")
      .reply("A0006 OK stored");
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->select("\"INBOX\"");
  const ImapClient::Queued search{"UID", {"SEARCH", "ALL"}, "SEARCH"};
  ImapClient::Pipelined a = c->pipeline_send({{"SELECT", {"\"a\""}, ""}, search});
  ImapClient::Pipelined b = c->pipeline_send({{"SELECT", {"\"b\""}, ""}, search});
  // selection_sent() reports the last SELECT put on the wire, even though its answer has not been
  // read yet.
  EXPECT_EQ(c->selection_sent(), "SELECT \"b\"");
  // The STORE line is only expected after A0005 has been answered, so this command first reads and
  // keeps both pipelines' answers.
  EXPECT_EQ(c->uid("STORE", {"1", "FLAGS.SILENT", "(\\Seen)"}).status, "OK");
  std::vector<Reply> rb = c->pipeline_wait(std::move(b));
  // a is passed without std::move, so it can be waited on again below, and that second wait
  // throws.
  std::vector<Reply> ra = c->pipeline_wait(a);
  ASSERT_EQ(ra.size(), 2u);
  ASSERT_EQ(rb.size(), 2u);
  EXPECT_EQ(line_of(ra[1].data.at(0)), "1 2");
  EXPECT_EQ(line_of(rb[1].data.at(0)), "7");
  // A pipeline is answered once.
  EXPECT_THROW(c->pipeline_wait(a), ImapError);
  c.reset();
  expect_server_ok(server);
}

// Lines a FETCH got before it failed belong to no later command: with a
// SELECT between, or a second FETCH right after.
TEST(ImapClient, PipelineLeavesAFailedCommandsLinesBehind) {
  Script s = selected();  // A0001 SELECT "INBOX"
  s.expect("A0002 SELECT \"a\"")
      .expect("A0003 UID FETCH 1:* (RFC822.SIZE)")
      .expect("A0004 SELECT \"b\"")
      .expect("A0005 UID FETCH 1:* (RFC822.SIZE)")
      .expect("A0006 UID FETCH 5 (RFC822.SIZE)")
      .expect("A0007 UID FETCH 6 (RFC822.SIZE)")
      .reply("A0002 OK [READ-WRITE] selected")
      .reply("* 1 FETCH (UID 7 RFC822.SIZE 1000000)")
      .reply("A0003 NO Some messages could not be fetched")
      .reply("A0004 OK [READ-WRITE] selected")
      .reply("* 1 FETCH (UID 3 RFC822.SIZE 10)")
      .reply("A0005 OK fetched")
      .reply("* 2 FETCH (UID 5 RFC822.SIZE 20)")
      .reply("A0006 NO could not be fetched")
      .reply("* 3 FETCH (UID 6 RFC822.SIZE 30)")
      .reply("A0007 OK fetched");
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->select("\"INBOX\"");
  const ImapClient::Queued fetch_all{"UID", {"FETCH", "1:*", "(RFC822.SIZE)"}, "FETCH"};
  // pipeline() sends and waits in one call. The FETCH lines of A0003 and A0006, which failed with
  // NO, must not appear in the data of A0005 and A0007.
  std::vector<Reply> r = c->pipeline({{"SELECT", {"\"a\""}, ""},
                                      fetch_all,
                                      {"SELECT", {"\"b\""}, ""},
                                      fetch_all,
                                      {"UID", {"FETCH", "5", "(RFC822.SIZE)"}, "FETCH"},
                                      {"UID", {"FETCH", "6", "(RFC822.SIZE)"}, "FETCH"}});
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[1].status, "NO");
  ASSERT_EQ(r[3].data.size(), 1u);
  EXPECT_EQ(line_of(r[3].data[0]), "1 (UID 3 RFC822.SIZE 10)");
  EXPECT_EQ(r[4].status, "NO");
  ASSERT_EQ(r[5].data.size(), 1u);
  EXPECT_EQ(line_of(r[5].data[0]), "3 (UID 6 RFC822.SIZE 30)");
  c.reset();
  expect_server_ok(server);
}

// COMPRESS both ways with multi-megabyte literals in each direction. Each
// side works through megabytes while the other waits: the client waits
// without a limit and the server far longer than any starved core needs, so
// only the bytes decide; a hang still ends when the server gives up.
TEST(ImapClient, CompressRoundTrip) {
  // A 5 MiB body repeating a 21-byte pattern (7 + 2 + 10 + 2 bytes) compresses well.
  std::string body(5 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = "From: x\r\nabcdefghij\r\n"[i % 21];
  // One byte of 0xff keeps the body from being plain ASCII.
  body[12345] = '\xff';
  std::string upload(3 << 20, 'u');
  Script s = selected();
  // After COMPRESS's OK both directions switch to deflate. The FETCH answer is sent as one block
  // holding the literal, its closing ")" and the tagged OK.
  s.on("{tag} COMPRESS DEFLATE", {"{tag} OK DEFLATE active"})
      .compress()
      .on("{tag} UID FETCH 9 (RFC822)", {})
      .send("* 2 FETCH (UID 9 RFC822 {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n{tag} OK\r\n")
      .on("{tag} APPEND \"INBOX\" {" + std::to_string(upload.size()) + "}", {"+ go"})
      .expect_literal(upload.size())
      .on("", {"{tag} OK [APPENDUID 1 10] stored"})
      .on("{tag} LOGOUT", {"* BYE", "{tag} OK"});
  // The server waits up to ten minutes and the client without limit, so only the byte counts
  // decide the outcome.
  FakeImapServer server(std::move(s), std::chrono::minutes(10));
  auto c = connect_to(server, std::nullopt);
  c->select("\"INBOX\"");
  EXPECT_EQ(c->compress_deflate().status, "OK");
  EXPECT_TRUE(c->compressed());
  Reply r = c->uid("FETCH", {"9", "(RFC822)"});
  ASSERT_TRUE(r.data[0] && r.data[0]->literal);
  // EXPECT_TRUE of the comparison avoids printing megabytes on a mismatch.
  EXPECT_TRUE(*r.data[0]->literal == body);
  EXPECT_EQ(c->append("\"INBOX\"", "", "", upload).text(), "[APPENDUID 1 10] stored");
  EXPECT_EQ(c->logout().status, "OK");
  expect_server_ok(server);
  // With PREAUTH the lines are SELECT, COMPRESS, UID FETCH and APPEND, so index 4 is the uploaded
  // literal.
  EXPECT_TRUE(server.received().at(4) == upload);
}

// Bytes the reader took along with the COMPRESS answer belong to the
// compressed stream; the client must inflate them first.
TEST(ImapClient, CompressHandsOverBufferedBytes) {
  // server_side deflates its writes into this memory sink, and the compressed bytes are then read
  // back from it.
  auto sink = std::make_unique<MemoryStream>("");
  MemoryStream* compressed = sink.get();
  DeflateStream server_side(std::move(sink));
  server_side.write_all("* 7 EXISTS\r\n");
  server_side.write_all("A0002 OK nothing else\r\n");
  // The plain greeting, the OK to COMPRESS and the deflated lines sit in one buffer, so reading
  // the OK can take compressed bytes along with it.
  auto stream = std::make_unique<MemoryStream>("* PREAUTH hi\r\nA0001 OK go\r\n" + compressed->written());
  MemoryStream* client_side = stream.get();
  ImapClient c(std::move(stream));
  EXPECT_EQ(c.compress_deflate().status, "OK");
  Reply r = c.noop();
  EXPECT_EQ(r.text(), "nothing else");
  EXPECT_EQ(line_of(c.untagged().at("EXISTS")[0]), "7");
  // What the client sent after the switch is compressed too.
  std::string sent = client_side->written();
  std::string first = "A0001 COMPRESS DEFLATE\r\n";
  ASSERT_EQ(sent.substr(0, first.size()), first);
  DeflateStream back(std::make_unique<MemoryStream>(sent.substr(first.size())));
  char buf[64];
  std::size_t k = back.read_some(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, k), "A0002 NOOP\r\n");
}

TEST(ImapClient, TraceMasksSecrets) {
  Script s;
  s.greet()
      .on("{tag} LOGIN alice \"hunter2\"", {"{tag} NO try again"})
      .on("{tag} LOGIN alice {7}", {"+ go"})
      .expect_literal(7)
      .on("", {"{tag} NO nope"})
      .expect("{tag} AUTHENTICATE PLAIN")
      .reply("+ ")
      .expect(base64_encode(std::string("\0alice\0hunter2", 14)))
      .reply("{tag} OK in")
      .on("{tag} APPEND \"INBOX\" {11}", {"+ go"})
      .expect_literal(11)
      .on("", {"{tag} OK"})
      .on("{tag} SELECT \"INBOX\"", {"{tag} OK"})
      .on("{tag} UID FETCH 1 (RFC822)", {"* 1 FETCH (RFC822 {3}", "abc)", "{tag} OK"});
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  std::vector<std::string> trace;
  // The trace sink receives each traced line. The checks assume the debug level set here traces
  // both directions and literals.
  c->set_debug(4);
  c->set_trace_sink([&](std::string_view line) { trace.emplace_back(line); });
  EXPECT_THROW(c->login("alice", "hunter2"), ImapError);
  // This password is 7 bytes (h, a two-byte ü, nter), so it goes as a literal and the trace shows
  // only its size.
  EXPECT_THROW(c->login("alice", "h\xc3\xbcnter"), ImapError);
  c->authenticate("PLAIN", [](const std::string&) { return std::string("\0alice\0hunter2", 14); });
  c->append("\"INBOX\"", "", "", "secret body");
  c->select("\"INBOX\"");
  c->uid("FETCH", {"1", "(RFC822)"});
  std::string all;
  for (const std::string& line : trace) all += line + "\n";
  // None of the passwords, the message body, the fetched literal or the encoded AUTHENTICATE
  // answer may appear anywhere in the trace.
  for (const char* hidden : {"hunter2", "h\xc3\xbcnter", "AGFsaWNl", "secret body", "abc"}) {
    EXPECT_EQ(all.find(hidden), std::string::npos) << hidden << " in\n" << all;
  }
  // Sent lines start with "> " and received lines with "< ". A quoted password and the
  // AUTHENTICATE answer show as ****, and a literal in either direction shows as [literal N
  // bytes].
  for (const char* shown : {"> A0001 LOGIN alice ****", "> A0002 LOGIN alice {7}", "> [literal 7 bytes]",
                            "> A0003 AUTHENTICATE PLAIN", "> ****", "< A0003 OK in", "> [literal 11 bytes]",
                            "< * 1 FETCH (RFC822 {3}", "< [literal 3 bytes]", "< )"}) {
    EXPECT_NE(all.find(std::string(shown) + "\n"), std::string::npos) << shown << " not in\n" << all;
  }
}

// Every bare CR or LF becomes CRLF, and an existing CRLF stays. "\n\r" is two bare breaks and
// gives two CRLFs; a CR at the very end also gets its LF; a NUL passes through untouched.
TEST(CrlfNormalise, BareBreaksBecomeCrLf) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"no breaks", "no breaks"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb"},
      {"\n\r", "\r\n\r\n"},
      {"\r\r\n\n", "\r\n\r\n\r\n"},
      {"x\r", "x\r\n"},
      {"mixed\r\nlines\nand\rmore\r\n", "mixed\r\nlines\r\nand\r\nmore\r\n"},
      {std::string("nul\0\nbyte", 10), std::string("nul\0\r\nbyte", 11)},
  };
  for (const auto& c : cases) EXPECT_EQ(crlf_normalise(c.in), c.out) << c.in;
}

// Commands asked ahead all go out before any answer is read; each answer
// is then handed out once, to the same command run later, as that command
// alone would have given it (a BAD still raises, a NO still returns).
TEST(ImapClient, AskedAheadAnswersComeInOneRoundTripEachToItsCommand) {
  Script s = logged_in();  // A0001 LOGIN
  s.expect("A0002 LIST \"\" *")
      .expect("A0003 NAMESPACE")
      .expect("A0004 GETQUOTAROOT \"INBOX\"")
      .expect("A0005 LSUB \"\" *")
      .expect("A0006 LIST \"\" %")
      .reply("* LIST () \"/\" INBOX")
      .reply("* LIST () \"/\" Work")
      .reply("A0002 OK listed")
      .reply("* NAMESPACE ((\"\" \"/\")) NIL NIL")
      .reply("A0003 OK namespace")
      .reply("* QUOTAROOT \"INBOX\" \"User quota\"")
      .reply("* QUOTA \"User quota\" (STORAGE 10 100)")
      .reply("A0004 OK quota")
      .reply("A0005 BAD no such command")
      .reply("A0006 NO not now")
      .on("A0007 LIST \"\" *", {"* LIST () \"/\" INBOX", "A0007 OK listed again"});
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->login("alice", "pw");
  // All five questions go out before any answer is read. The lowercase "list" still goes out as
  // LIST (A0006).
  c->ask_ahead({{"LIST", {"\"\"", "*"}, "LIST"},
                {"NAMESPACE", {}, "NAMESPACE"},
                {"GETQUOTAROOT", {"\"INBOX\""}, "QUOTA"},
                {"LSUB", {"\"\"", "*"}, "LSUB"},
                {"list", {"\"\"", "%"}, "LIST"}});
  EXPECT_EQ(c->asked_ahead(), 5u);
  // The answers are handed out in any order. This GETQUOTAROOT takes A0004's stored QUOTAROOT and
  // QUOTA lines without sending anything.
  Reply quota = c->getquotaroot("\"INBOX\"");
  ASSERT_EQ(quota.data.size(), 2u);
  EXPECT_EQ(line_of(quota.data[0]), "\"INBOX\" \"User quota\"");
  EXPECT_EQ(line_of(quota.data[1]), "\"User quota\" (STORAGE 10 100)");
  Reply listed = c->list("\"\"", "*");
  ASSERT_EQ(listed.data.size(), 2u);
  EXPECT_EQ(line_of(listed.data[1]), "() \"/\" Work");
  Reply ns = c->command("NAMESPACE", {}, "NAMESPACE");
  ASSERT_EQ(ns.data.size(), 1u);
  EXPECT_EQ(line_of(ns.data[0]), "((\"\" \"/\")) NIL NIL");
  // A stored BAD raises when handed out, just as it would have if LSUB had run alone.
  EXPECT_EQ(error_text<ImapError>([&] { c->lsub("\"\"", "*"); }), "LSUB command error: BAD no such command");
  Reply top = c->list("\"\"", "%");
  EXPECT_EQ(top.status, "NO");
  EXPECT_EQ(top.text(), "not now");
  EXPECT_EQ(c->asked_ahead(), 0u);
  // Handed out once: the same command again goes to the server.
  EXPECT_EQ(c->list("\"\"", "*").data.size(), 1u);
  c.reset();
  expect_server_ok(server);
}

// Another command first reads what was asked ahead and forgets it: a
// CREATE may change what the listing says, so the listing is asked again.
TEST(ImapClient, AnotherCommandForgetsWhatWasAskedAhead) {
  Script s = logged_in();
  s.expect("A0002 LIST \"\" *")
      .expect("A0003 LSUB \"\" *")
      .reply("* LIST () \"/\" INBOX")
      .reply("A0002 OK listed")
      .reply("A0003 OK none")
      .on("A0004 CREATE \"New\"", {"A0004 OK created"})
      .on("A0005 LIST \"\" *", {"* LIST () \"/\" INBOX", "* LIST () \"/\" New", "A0005 OK listed"});
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->login("alice", "pw");
  c->ask_ahead({{"LIST", {"\"\"", "*"}, "LIST"}, {"LSUB", {"\"\"", "*"}, "LSUB"}});
  // The CREATE first reads A0002 and A0003 and then drops them, so the LIST afterwards is sent
  // again as A0005.
  EXPECT_EQ(c->create("\"New\"").status, "OK");
  EXPECT_EQ(c->asked_ahead(), 0u);
  EXPECT_EQ(c->list("\"\"", "*").data.size(), 2u);
  c.reset();
  expect_server_ok(server);
}

// A connection lost before the answers came fails the command that wanted
// one, as it would have failed alone; nothing is handed out afterwards.
TEST(ImapClient, AnswersAskedAheadLostWithTheConnectionFailTheAsker) {
  Script s = logged_in();
  s.expect("A0002 LIST \"\" *").expect("A0003 LIST \"\" %").reply("* LIST () \"/\" INBOX").drop();
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->login("alice", "pw");
  c->ask_ahead({{"LIST", {"\"\"", "*"}, "LIST"}, {"LIST", {"\"\"", "%"}, "LIST"}});
  // The connection dropped before A0002's tagged answer, so the LIST that wanted it fails and the
  // client is broken.
  EXPECT_THROW(c->list("\"\"", "*"), ImapError);
  EXPECT_TRUE(c->broken());
  EXPECT_EQ(c->asked_ahead(), 0u);
  // Nothing was kept after the drop, so the second LIST also fails instead of being served.
  EXPECT_THROW(c->list("\"\"", "%"), ImapError);
  c.reset();
  expect_server_ok(server);
}

// Commands that change the session or carry a literal are not asked ahead;
// a batch holding one sends nothing.
TEST(ImapClient, AskAheadRefusesWhatCannotWait) {
  Script s = logged_in();
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->login("alice", "pw");
  // Each refused item follows a valid LIST. SELECT and UID change the session, LOGOUT ends it, and
  // a literal or CR/LF argument cannot be queued. The whole batch is refused, and the script has
  // nothing after LOGIN, so nothing was sent.
  for (const ImapClient::Queued& q :
       {ImapClient::Queued{"SELECT", {"\"INBOX\""}, ""}, ImapClient::Queued{"UID", {"SEARCH", "ALL"}, "SEARCH"},
        ImapClient::Queued{"LOGOUT", {}, ""}, ImapClient::Queued{"LIST", {"\"\"", Arg::literal("x")}, "LIST"},
        ImapClient::Queued{"LIST", {"\"\"", "a\r\nA9 DELETE b"}, "LIST"}}) {
    EXPECT_THROW(c->ask_ahead({{"LIST", {"\"\"", "*"}, "LIST"}, q}), ImapError) << q.name;
    EXPECT_EQ(c->asked_ahead(), 0u);
  }
  c.reset();
  expect_server_ok(server);
}

}  // namespace
}  // namespace tidewell

namespace tidewell {
namespace {

// What goes out behind a pipeline waits for nothing: the keep-alive, the
// questions asked ahead and the goodbye leave before any answer is read. A
// server may answer side by side (a LIST line amid a FETCH): each answer
// still reaches the command it belongs to, and the keep-alive's reaches none.
TEST(ImapClient, QuestionsBehindAPipelineGetTheirOwnAnswers) {
  Script s = logged_in();
  s.expect("A0002 SELECT \"INBOX\"")
      .expect("A0003 UID FETCH 1:* (RFC822.SIZE)")
      .expect("A0004 NOOP")
      .expect("A0005 LIST \"\" *")
      .expect("A0006 LSUB \"\" *")
      .reply("* 2 EXISTS")
      .reply("A0002 OK [READ-WRITE] selected")
      .reply("* 1 FETCH (UID 7 RFC822.SIZE 10)")
      .reply("* LIST () \"/\" INBOX")
      .reply("* 2 FETCH (UID 8 RFC822.SIZE 20)")
      .reply("A0003 OK fetched")
      .reply("* 9 EXISTS")
      .reply("A0004 OK noop")
      .reply("* LIST () \"/\" Work")
      .reply("A0005 OK listed")
      .reply("* LSUB () \"/\" Work")
      .reply("A0006 OK subscribed")
      .on("A0007 SELECT \"Work\"", {"* 3 EXISTS", "A0007 OK [READ-WRITE] selected"})
      .on("A0008 LOGOUT", {})
      .reply("* BYE bye")
      .reply("A0008 OK done");
  FakeImapServer server(std::move(s));
  auto c = connect_to(server);
  c->login("alice", "pw");
  ImapClient::Pipelined sizes =
      c->pipeline_send({{"SELECT", {"\"INBOX\""}, ""}, {"UID", {"FETCH", "1:*", "(RFC822.SIZE)"}, "FETCH"}});
  // The NOOP goes out too, but its answer, including the "* 9 EXISTS" before A0004, is read and
  // dropped.
  c->send_unwanted({{"NOOP", {}, ""}});
  c->ask_ahead({{"LIST", {"\"\"", "*"}, "LIST"}, {"LSUB", {"\"\"", "*"}, "LSUB"}});
  // The LIST line that arrives between the two FETCH lines is kept for the LIST asked ahead, not
  // put into the FETCH data.
  std::vector<Reply> measured = c->pipeline_wait(std::move(sizes));
  ASSERT_EQ(measured.size(), 2u);
  ASSERT_EQ(measured[1].data.size(), 2u);
  EXPECT_EQ(line_of(measured[1].data[1]), "2 (UID 8 RFC822.SIZE 20)");
  Reply listed = c->list("\"\"", "*");
  ASSERT_EQ(listed.data.size(), 2u);
  EXPECT_EQ(line_of(listed.data[0]), "() \"/\" INBOX");
  EXPECT_EQ(line_of(listed.data[1]), "() \"/\" Work");
  Reply subscribed = c->lsub("\"\"", "*");
  ASSERT_EQ(subscribed.data.size(), 1u);
  EXPECT_EQ(line_of(subscribed.data[0]), "() \"/\" Work");
  // The keep-alive's EXISTS belongs to nobody.
  Reply work = c->select("\"Work\"");
  ASSERT_EQ(work.data.size(), 1u);
  EXPECT_EQ(line_of(work.data[0]), "3");
  // LOGOUT goes out as A0008 before any answer is read; the second call sends nothing.
  c->logout_send();
  c->logout_send();  // once only
  Reply bye = c->logout();
  EXPECT_EQ(bye.status, "OK");
  EXPECT_EQ(c->state(), ImapState::logout);
  c.reset();
  expect_server_ok(server);
}

// A pipeline sent behind questions asked ahead waits for none of their
// answers. One that only selects, searches and fetches leaves them to be
// handed out; one that could change them (a SUBSCRIBE) has them asked again.
TEST(ImapClient, PipelinesBehindQuestionsAskedAhead) {
  struct Case {
    const char* what;
    std::vector<ImapClient::Queued> pipeline;
    bool asked_again;
  };
  const Case cases[] = {
      {"select and search", {{"SELECT", {"\"Work\""}, ""}, {"UID", {"SEARCH", "ALL"}, "SEARCH"}}, false},
      {"subscribe first", {{"SUBSCRIBE", {"\"Work\""}, ""}, {"SELECT", {"\"Work\""}, ""}}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Script s = logged_in();
    // {*} matches any command after that tag, so both pipelines fit one script.
    s.expect("A0002 LSUB \"\" *").expect("A0003 {*}").expect("A0004 {*}");
    s.reply("* LSUB () \"/\" INBOX").reply("A0002 OK lsub");
    s.reply("* 1 EXISTS").reply("A0003 OK done").reply("* SEARCH 5").reply("A0004 OK done");
    // Only a SUBSCRIBE in the pipeline drops the LSUB asked ahead, so it is asked again here as
    // A0005.
    if (k.asked_again) s.on("A0005 LSUB \"\" *", {"* LSUB () \"/\" Work", "A0005 OK lsub"});
    FakeImapServer server(std::move(s));
    auto c = connect_to(server);
    c->login("alice", "pw");
    c->ask_ahead({{"LSUB", {"\"\"", "*"}, "LSUB"}});
    ImapClient::Pipelined sent = c->pipeline_send(k.pipeline);
    // Right after sending, the asked-ahead count shows whether the pipeline dropped the stored
    // question.
    EXPECT_EQ(c->asked_ahead(), k.asked_again ? 0u : 1u);
    EXPECT_EQ(c->pipeline_wait(std::move(sent)).size(), 2u);
    Reply subscribed = c->lsub("\"\"", "*");
    ASSERT_EQ(subscribed.data.size(), 1u);
    EXPECT_EQ(line_of(subscribed.data[0]), k.asked_again ? "() \"/\" Work" : "() \"/\" INBOX");
    EXPECT_EQ(c->asked_ahead(), 0u);
    c.reset();
    expect_server_ok(server);
  }
}

// A goodbye sent ahead and never answered (the server just closes) ends the
// session as quietly as one sent alone.
TEST(ImapClient, GoodbyeSentAheadEndsQuietly) {
  struct Case {
    std::vector<std::string> answers;
    std::string status;
  };
  // A BYE before the close returns BYE. No answer, or a BAD, returns NO. In every case the state
  // ends as LOGOUT and nothing raises.
  const Case cases[] = {
      {{"* BYE see you"}, "BYE"},
      {{}, "NO"},
      {{"A0002 BAD what"}, "NO"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status + std::to_string(k.answers.size()));
    Script s = logged_in();
    s.expect("A0002 LOGOUT");
    for (const std::string& a : k.answers) s.reply(a);
    s.drop();
    FakeImapServer server(std::move(s));
    auto c = connect_to(server);
    c->login("alice", "pw");
    c->logout_send();
    EXPECT_EQ(c->logout().status, k.status);
    EXPECT_EQ(c->state(), ImapState::logout);
    c.reset();
    expect_server_ok(server);
  }
}

}  // namespace
}  // namespace tidewell
