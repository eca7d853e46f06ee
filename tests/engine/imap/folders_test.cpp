// test-label: imap
// Folder operations against the scripted server: LIST parsing, existence,
// creation with parents and its failure branches (reconnect included), and
// the initialisation of an empty folder.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/imap/imap_connection.hpp"
#include "support/fake_imap_server.hpp"
#include "support/log_capture.hpp"
#include "support/fake_session.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::Script;

using testing::LogCapture;


// The script has a greeting and a single LOGIN for alice. The connection under test must send
// exactly this line, and the re-login scripts below answer the same line.
Script logged_in() {
  Script s;
  s.greet().on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"});
  return s;
}

// Logged in; INBOX not selected.
struct Session : testing::FakeSession {
  // The scripts are one per connection, in the order the connections are opened. The first serves
  // the initial login, and later ones serve reconnects.
  explicit Session(std::vector<Script> scripts, const std::string& side = "Host2")
      : FakeSession(std::move(scripts), side, false) {}
  // A convenience constructor for the common case of a single connection.
  explicit Session(Script script, const std::string& side = "Host2")
      : Session(std::vector<Script>{std::move(script)}, side) {}
};

// True when every line of `want` occurs in `got`, in this order.
bool has_in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // i counts how many lines of `want` have been matched so far. Each line of `got` can advance it
  // by at most one, and unmatched lines in between are ignored. For example, got {a,x,b} with want
  // {a,b} reaches 2 and gives true, while want {b,a} only reaches 1 and gives false. An empty
  // `want` is always true.
  std::size_t i = 0;
  for (const std::string& line : got) {
    if (i < want.size() && line == want[i]) ++i;
  }
  return i == want.size();
}

TEST(Folders, ListFolders) {
  struct Case {
    std::string reply;  // raw
    std::optional<std::vector<std::string>> expected;
    std::vector<std::string> log;
  };
  // The first reply mixes plain, quoted, escaped-quote, literal ({6} after a NIL delimiter) and
  // modified UTF-7 names. Expected back are the bare names, unescaped, still encoded and sorted
  // bytewise. The \Noselect folder is kept in the result.
  const Case cases[] = {
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
       "* LIST (\\HasNoChildren) \"/\" \"With blank\"\r\n"
       "* LIST () \"/\" \"quote\\\"inside\"\r\n"
       "* LIST () NIL {6}\r\nab \"cd\r\n"
       "* LIST (\\Noselect) \".\" archive\r\n"
       "* LIST () \"/\" Archive]x\r\n"
       "* LIST () \"/\" &AOk-t&AOk-\r\n"
       "* LIST () \"/\" ~old\r\n"
       "{tag} OK done\r\n",
       std::vector<std::string>{"&AOk-t&AOk-", "Archive]x", "INBOX", "With blank", "ab \"cd", "archive",
                                "quote\"inside", "~old"},
       {}},
      {"{tag} OK nothing\r\n", std::vector<std::string>{}, {}},
      {"{tag} NO not now\r\n", std::nullopt, {}},
      {"{tag} BAD what\r\n", std::nullopt, {"Host1 list folders error: LIST command error: BAD what"}},
      // One answer we cannot read makes the whole listing a failure, never a
      // listing without that folder.
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
       "* LIST (\\HasNoChildren)  \"/\" Odd\r\n"
       "{tag} OK done\r\n",
       std::nullopt,
       {"Host1 list folders error: unreadable LIST answer: (\\HasNoChildren)  \"/\" Odd"}},
  };
  Script s = logged_in();
  // Each case's LIST is expected twice in a row, once for each of the two calls made per case
  // below.
  for (const Case& c : cases) s.expect("{tag} LIST \"\" *").send(c.reply).expect("{tag} LIST \"\" *").send(c.reply);
  Session session(std::move(s), "Host1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    LogCapture log;
    // The checked form returns nullopt on failure, which sets a failure apart from an empty
    // listing such as the "OK nothing" case.
    EXPECT_EQ(session.conn->list_folders_checked(), c.expected);
    // The plain form turns a failure into an empty vector.
    EXPECT_EQ(session.conn->list_folders(), c.expected.value_or(std::vector<std::string>{}));
    std::vector<std::string> want = c.log;
    // The expected log is the case's lines twice over, because both calls log the same failure.
    want.insert(want.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(log.lines, want);
  }
  session.finish();
}

TEST(Folders, FolderExists) {
  struct Case {
    std::string folder;
    std::string command;  // the LIST line as sent
    std::size_t literal;  // bytes of a literal name, 0 for none
    std::string reply;
    bool expected;
  };
  // The cases cover these answers. A bare tagged OK, or LIST lines with nothing after them, means
  // not found. A name with a quote is sent escaped. The non-ASCII name is sent raw as a 9-byte
  // literal, the UTF-8 of "Entwürfe" being 4 + 2 + 3 bytes. Both NO and BAD give false.
  const Case cases[] = {
      {"Work", "{tag} LIST \"\" \"Work\"", 0, "{tag} OK\r\n", false},
      {"Work", "{tag} LIST \"\" \"Work\"", 0, "* LIST () \"/\" Work\r\n{tag} OK\r\n", true},
      {"INBOX.", "{tag} LIST \"\" \"INBOX.\"", 0, "* LIST\r\n* LIST   \r\n{tag} OK\r\n", false},
      {"a\"b", "{tag} LIST \"\" \"a\\\"b\"", 0, "* LIST () \"/\" {3}\r\na\"b\r\n{tag} OK\r\n", true},
      {"Entw\xc3\xbc" "rfe", "{tag} LIST \"\" {9}", 9, "* LIST () \"/\" x\r\n{tag} OK\r\n", true},
      {"Work", "{tag} LIST \"\" \"Work\"", 0, "{tag} NO no\r\n", false},
      {"Work", "{tag} LIST \"\" \"Work\"", 0, "{tag} BAD no\r\n", false},
  };
  Script s = logged_in();
  for (const Case& c : cases) {
    if (c.literal) {
      // For a literal, the server first answers the command line with a continuation. It then
      // reads exactly c.literal bytes, then the empty rest of the line, and only then sends the
      // reply.
      s.on(c.command, {"+ go"}).expect_literal(c.literal).expect("").send(c.reply);
    } else {
      s.expect(c.command).send(c.reply);
    }
  }
  Session session(std::move(s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.reply);
    EXPECT_EQ(session.conn->folder_exists(c.folder), c.expected);
  }
  session.finish();
}

TEST(Folders, SelectAndDelete) {
  Script s = logged_in();
  // The successful DELETE of "A b" is followed by an UNSUBSCRIBE. That its BAD answer still leaves
  // delete_folder true is checked below.
  s.on("{tag} SELECT \"A b\"", {"* 2 EXISTS", "{tag} OK [READ-WRITE] ok"})
      .on("{tag} SELECT \"Gone\"", {"{tag} NO [NONEXISTENT] no"})
      .on("{tag} SELECT \"Shared\"", {"{tag} OK [READ-ONLY] ok"})
      .on("{tag} DELETE \"A b\"", {"{tag} OK deleted"})
      .on("{tag} UNSUBSCRIBE \"A b\"", {"{tag} BAD not subscribed"})
      .on("{tag} DELETE \"Gone\"", {"{tag} NO [NONEXISTENT] no"})
      .on("{tag} DELETE \"X\"", {"{tag} BAD no"})
      .on("{tag} DELETE \"Y\"", {"{tag} NO [HASCHILDREN] has children"});
  Session session(std::move(s));
  ImapConnection& conn = *session.conn;
  EXPECT_TRUE(conn.select_folder("A b"));
  EXPECT_FALSE(conn.select_folder("Gone"));
  // After a refused SELECT, last_error holds a fixed text rather than the server's words.
  EXPECT_EQ(conn.last_error, "SELECT answered NO");  // for the line that counts it
  // A selection the server marks READ-ONLY counts as a failure.
  EXPECT_FALSE(conn.select_folder("Shared"));
  EXPECT_TRUE(conn.delete_folder("A b"));
  EXPECT_FALSE(conn.delete_folder("Gone"));
  EXPECT_FALSE(conn.delete_folder("X"));
  // A refused folder keeps its subscription; the refusal comes back.
  std::string why;
  // No UNSUBSCRIBE is scripted for "Y". The optional out-parameter receives the tagged answer with
  // its tag stripped.
  EXPECT_FALSE(conn.delete_folder("Y", &why));
  EXPECT_EQ(why, "NO [HASCHILDREN] has children");
  session.finish();
}

TEST(Folders, CreateWithParents) {
  struct Step {
    std::string command;
    std::vector<std::string> reply;
  };
  struct Case {
    std::string folder, separator;
    std::vector<Step> steps;
    bool expected;
    std::vector<std::string> log;
  };
  // A bare tagged OK answers a LIST that finds nothing, so the level is treated as missing.
  const std::vector<std::string> none = {"{tag} OK"};
  // Cases include the following. INBOX in any case is neither looked up nor created. An empty name
  // needs no commands. "/a//b" yields the levels "/a", "/a/" and "/a//b", with empty segments kept
  // and the empty prefix skipped. An already-exists answer, whether as a code, as mixed-case text
  // or under BAD, counts as created.
  const Case cases[] = {
      {"INBOX", "/", {}, true, {"Host2: skipping CREATE for [INBOX] (RFC mandatory)"}},
      {"", "/", {}, true, {}},
      {"inbox/Sub",
       "/",
       {{"{tag} LIST \"\" \"inbox/Sub\"", none}, {"{tag} CREATE \"inbox/Sub\"", {"{tag} OK created"}}},
       true,
       {"Host2: skipping CREATE for [inbox] (RFC mandatory)", "Host2: created folder [inbox/Sub]"}},
      {"/a//b",
       "/",
       {{"{tag} LIST \"\" \"/a\"", {"* LIST () \"/\" /a", "{tag} OK"}},
        {"{tag} LIST \"\" \"/a/\"", none},
        {"{tag} CREATE \"/a/\"", {"{tag} NO [ALREADYEXISTS] Mailbox exists"}},
        {"{tag} LIST \"\" \"/a//b\"", none},
        {"{tag} CREATE \"/a//b\"", {"{tag} NO Mailbox Already Exists"}}},
       true,
       {"Host2: folder [/a] already exists, skipping", "Host2: folder [/a/] already exists (server said so)",
        "Host2: folder [/a//b] already exists (server said so)"}},
      {"p.q",
       ".",
       {{"{tag} LIST \"\" \"p\"", none},
        {"{tag} CREATE \"p\"", {"{tag} BAD Mailbox already exists"}},
        {"{tag} LIST \"\" \"p.q\"", none},
        {"{tag} CREATE \"p.q\"", {"{tag} OK"}}},
       true,
       {"Host2: folder [p] already exists (exception)", "Host2: created folder [p.q]"}},
      {"x/y",
       "/",
       {{"{tag} LIST \"\" \"x\"", none}, {"{tag} CREATE \"x\"", {"{tag} NO [CANNOT] bad name"}}},
       false,
       {"Host2: could not create folder [x]: [CANNOT] bad name"}},
      {"z",
       "/",
       {{"{tag} LIST \"\" \"z\"", none}, {"{tag} CREATE \"z\"", {"{tag} BAD invalid name"}}},
       false,
       {"Host2: error creating folder [z]: CREATE command error: BAD invalid name"}},
  };
  Script s = logged_in();
  for (const Case& c : cases) {
    for (const Step& step : c.steps) s.on(step.command, step.reply);
  }
  Session session(std::move(s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    LogCapture log;
    // Both the result and the complete log are compared for each case, every line and its order.
    EXPECT_EQ(session.conn->create_folder_with_parents(c.folder, c.separator), c.expected);
    EXPECT_EQ(log.lines, c.log);
  }
  session.finish();
}

// CREATE on a connection that is gone: logged out, dropped with a good or
// a refused re-login, or no new connection at all.
TEST(Folders, CreateFailureBranches) {
  struct Case {
    const char* name;
    bool logged_out;
    std::vector<Script> more;  // connections after the first
    std::vector<std::string> retry;  // replies to the repeated CREATE; empty when none is sent
    std::string expected;            // "true", "false" or "expired <host>: <message>"
    std::vector<std::string> log;    // lines of ours, in order
  };
  // The first connection reads the CREATE and drops without answering; this is the line logged for
  // that drop.
  const std::string drop_line = "Host2: connection error creating [x]: socket error: EOF — reconnecting and retrying";
  // The returned script is a fresh connection that answers the repeated LOGIN with `answer`.
  auto relogin = [](const char* answer) {
    Script s;
    s.greet().on("{tag} LOGIN alice \"pw\"", {answer});
    return s;
  };
  std::vector<Case> cases;
  // On a logged-out connection CREATE is not answered with false. It raises ImapAuthExpired, and
  // the "2" in the expected text is that exception's host number.
  cases.push_back({"logged out", true, {}, {}, "expired 2: Host2: session terminated by server (BYE) — authentication "
                   "may have expired: command CREATE illegal in state LOGOUT, only allowed in states AUTH, SELECTED",
                   {}});
  cases.push_back({"drop, reconnect, created", false, {relogin("{tag} OK in")}, {"{tag} OK"}, "true",
                   {drop_line, "Host2: reconnecting (attempt 1)", "Host2: reconnected",
                    "Host2: created folder [x] after reconnect"}});
  cases.push_back({"drop, reconnect, exists now", false, {relogin("{tag} OK in")},
                   {"{tag} NO [ALREADYEXISTS] exists"}, "true", {drop_line, "Host2: reconnected"}});
  cases.push_back({"drop, reconnect, refused again", false, {relogin("{tag} OK in")}, {"{tag} NO [NOPERM] no"},
                   "false", {drop_line, "Host2: could not create folder [x] after reconnect: [NOPERM] no"}});
  cases.push_back({"drop, reconnect, BAD", false, {relogin("{tag} OK in")}, {"{tag} BAD huh"}, "false",
                   {drop_line, "Host2: error creating folder [x] after reconnect: CREATE command error: BAD huh"}});
  // A refused re-login also raises ImapAuthExpired rather than returning false.
  cases.push_back({"drop, login refused", false, {relogin("{tag} NO [AUTHENTICATIONFAILED] expired")}, {},
                   "expired 2: Host2: re-authentication failed after reconnect — token may have expired",
                   {drop_line}});
  // The new connection closes before greeting, so no login and no repeated CREATE happen, and the
  // result is false.
  cases.push_back({"drop, no connection", false, {Script().drop()}, {}, "false",
                   {drop_line, "Host2: reconnect failed — could not open connection"}});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script first = logged_in();
    if (c.logged_out) {
      first.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK"});
    } else {
      // The LIST finds nothing, so CREATE is sent. The script reads it and then drops the
      // connection.
      first.on("{tag} LIST \"\" \"x\"", {"{tag} OK"}).expect("{tag} CREATE \"x\"").drop();
    }
    std::vector<Script> scripts{first};
    for (Script& more : c.more) scripts.push_back(more);
    // The repeated CREATE is answered on the last connection, the one opened by the reconnect.
    if (!c.retry.empty()) scripts.back().on("{tag} CREATE \"x\"", c.retry);
    Session session(std::move(scripts));
    // Logging out first makes the CREATE run in the LOGOUT state.
    if (c.logged_out) session.conn->logout();
    LogCapture log;
    std::string got;
    try {
      // The result is turned into text so that a plain result and a raised exception can be
      // compared in one string.
      got = session.conn->create_folder_with_parents("x", "/") ? "true" : "false";
    } catch (const ImapAuthExpired& e) {
      got = "expired " + std::to_string(e.host) + ": " + e.what();
    }
    EXPECT_EQ(got, c.expected);
    // Only the listed lines must appear, in this order; other log lines may come between them.
    EXPECT_TRUE(has_in_order(log.lines, c.log)) << ::testing::PrintToString(log.lines);
    session.finish();
  }
}

// What the initialisation message must look like, the date taken at `t`.
std::string expected_message(std::time_t t) {
  char date[64];
  std::tm tm{};
  // localtime_r fills tm in the local time zone, which matches the %z offset written into the Date
  // header.
  localtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &tm);  // C locale: English names
  // Every line ends in CRLF, and the empty line separates the headers from the one-line body.
  return std::string("From: tidewell@localhost\r\nTo: tidewell@localhost\r\nSubject: folder initialisation\r\n") +
         "Date: " + date + "\r\n\r\nThis message was created by tidewell to initialise the folder.\r\n";
}

TEST(Folders, EnsureSelectable) {
  // The length is taken at time 0. Every field of the date format has a fixed width for four-digit
  // years, so this length also fits the message built at the real send time.
  const std::size_t n = expected_message(0).size();
  // The APPEND carries the \Deleted flag and a quoted internal date, which {*} matches whatever
  // its value, followed by a literal of exactly n bytes.
  const std::string append = "{tag} APPEND \"F\" (\\Deleted) \"{*}\" {" + std::to_string(n) + "}";
  const std::vector<std::string> exists = {"* LIST () \"/\" F", "{tag} OK"};
  struct Step {
    std::string command;
    std::vector<std::string> reply;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // an APPEND step is followed by the literal and the answer in `reply`
    bool expected;
    std::vector<std::string> log;
  };
  const std::string appended = "Host2: folder [F] initialised as selectable (dummy message appended and expunged)";
  // Cases include the following. With UIDPLUS and an APPENDUID, only UID 17 is expunged; otherwise
  // a plain EXPUNGE is used. A failed SUBSCRIBE or first SELECT is logged and initialisation goes
  // on. A refused APPEND or final SELECT makes the result false.
  const Case cases[] = {
      {"holds messages",
       {{"{tag} LIST \"\" \"F\"", exists},
        {"{tag} SUBSCRIBE \"F\"", {"{tag} OK"}},
        {"{tag} SELECT \"F\"", {"* 4 EXISTS", "* 0 RECENT", "{tag} OK"}}},
       true,
       {"Host2: folder [F] already selectable (4 messages)"}},
      {"empty, UIDPLUS: only our message is expunged",
       {{"{tag} LIST \"\" \"F\"", exists},
        {"{tag} SUBSCRIBE \"F\"", {"{tag} OK"}},
        {"{tag} SELECT \"F\"", {"* 0 EXISTS", "{tag} OK"}},
        {append, {"{tag} OK [APPENDUID 9 17] done"}},
        {"{tag} SELECT \"F\"", {"* 1 EXISTS", "{tag} OK"}},
        {"{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1 UIDPLUS", "{tag} OK"}},
        {"{tag} UID EXPUNGE 17", {"* 1 EXPUNGE", "{tag} OK"}}},
       true,
       {appended}},
      {"empty, no UIDPLUS",
       {{"{tag} LIST \"\" \"F\"", exists},
        {"{tag} SUBSCRIBE \"F\"", {"{tag} BAD no"}},
        {"{tag} SELECT \"F\"", {"{tag} BAD no"}},
        {append, {"{tag} OK [APPENDUID 9 17] done"}},
        {"{tag} SELECT \"F\"", {"* 1 EXISTS", "{tag} OK"}},
        {"{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1", "{tag} OK"}},
        {"{tag} EXPUNGE", {"* 1 EXPUNGE", "{tag} OK"}}},
       true,
       {"Host2: ensure_selectable: SUBSCRIBE [F] failed: SUBSCRIBE command error: BAD no",
        "Host2: ensure_selectable: SELECT [F] failed: SELECT command error: BAD no", appended}},
      {"empty, no APPENDUID",
       {{"{tag} LIST \"\" \"F\"", exists},
        {"{tag} SUBSCRIBE \"F\"", {"{tag} OK"}},
        {"{tag} SELECT \"F\"", {"{tag} OK"}},
        {append, {"{tag} OK done"}},
        {"{tag} SELECT \"F\"", {"* 1 EXISTS", "{tag} OK"}},
        {"{tag} EXPUNGE", {"{tag} OK"}}},
       true,
       {appended}},
      {"append refused",
       {{"{tag} LIST \"\" \"F\"", exists},
        {"{tag} SUBSCRIBE \"F\"", {"{tag} OK"}},
        {"{tag} SELECT \"F\"", {"* 0 EXISTS", "{tag} OK"}},
        {append, {"{tag} NO [OVERQUOTA] quota exceeded"}}},
       false,
       {"Host2: ensure_selectable: APPEND to [F] failed: [OVERQUOTA] quota exceeded"}},
      {"final select refused",
       {{"{tag} LIST \"\" \"F\"", exists},
        {"{tag} SUBSCRIBE \"F\"", {"{tag} OK"}},
        {"{tag} SELECT \"F\"", {"* 0 EXISTS", "{tag} OK"}},
        {append, {"{tag} OK [APPENDUID 9 17] done"}},
        {"{tag} SELECT \"F\"", {"{tag} NO [UNAVAILABLE] not now"}}},
       false,
       {"Host2: ensure_selectable: failed to initialise [F]: [UNAVAILABLE] not now"}},
      {"missing and not creatable",
       {{"{tag} LIST \"\" \"F\"", {"{tag} OK"}},
        {"{tag} LIST \"\" \"F\"", {"{tag} OK"}},
        {"{tag} CREATE \"F\"", {"{tag} NO [NOPERM] no"}},
        {"{tag} LIST \"\" \"F\"", {"{tag} OK"}}},
       false,
       {"Host2: could not create folder [F]: [NOPERM] no", "Host2: ensure_selectable: failed to create [F]"}},
  };
  Script s = logged_in();
  for (const Case& c : cases) {
    for (const Step& step : c.steps) {
      if (step.command == append) {
        // The APPEND line gets a continuation, then exactly n bytes are read, and the empty rest
        // of the line is answered with the step's reply.
        s.on(step.command, {"+ go"}).expect_literal(n).on("", step.reply);
      } else {
        s.on(step.command, step.reply);
      }
    }
  }
  Session session(std::move(s));
  std::vector<std::time_t> times;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The times taken before and after each call bound the moment at which any message could have
    // been dated.
    times.push_back(std::time(nullptr));
    EXPECT_EQ(session.conn->ensure_selectable("F", "/"), c.expected);
    times.push_back(std::time(nullptr));
    EXPECT_TRUE(has_in_order(log.lines, c.log)) << ::testing::PrintToString(log.lines);
  }
  session.finish();

  // Every message sent is the initialisation message of its moment.
  const std::vector<std::string> sent = session.server.received();
  int messages = 0;
  // The loop stops one short of the end because each APPEND line is followed in `sent` by the
  // literal it carried.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    if (sent[i].find(" APPEND ") == std::string::npos) continue;
    ++messages;
    // The internal date is "now" in the quoted IMAP form.
    std::size_t q = sent[i].find('"', sent[i].find("(\\Deleted)"));
    // q is the first quote after the flags, and the internal date is the text up to the next
    // quote.
    std::optional<std::time_t> idate = parse_internal_date(sent[i].substr(q + 1, sent[i].find('"', q + 1) - q - 1));
    ASSERT_TRUE(idate.has_value()) << sent[i];
    EXPECT_GE(*idate, times.front());
    EXPECT_LE(*idate, times.back());
    const std::string& body = sent[i + 1];
    bool matches = false;
    // The Date header was written at some whole second inside the window, so every second in it is
    // tried.
    for (std::time_t t = times.front(); t <= times.back() && !matches; ++t) matches = body == expected_message(t);
    EXPECT_TRUE(matches) << body;
  }
  // Five cases reach APPEND: every one except "holds messages" and "missing and not creatable".
  EXPECT_EQ(messages, 5);
}

}  // namespace
}  // namespace tidewell
