// test-label: imap
// Message operations against the scripted server: the answer a server gives
// for another message is never taken, failures are told from empty results,
// and every failure ends in the neutral value with the expected log line.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/imap/fetch_items.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/message_batches.hpp"
#include "support/fake_imap_server.hpp"
#include "support/log_capture.hpp"
#include "support/fake_session.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::Script;

using testing::LogCapture;


// Logged in with INBOX selected.
Script selected() {
  // Every test starts from this script, so the connection is logged in with INBOX selected before
  // any exchange a test adds. Those exchanges are queued after the SELECT, in the order the test
  // issues its calls.
  Script s;
  s.greet()
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"})
      .on("{tag} SELECT \"INBOX\"", {"* 3 EXISTS", "{tag} OK [READ-WRITE] selected"});
  return s;
}

// Logged in with INBOX selected.
struct Session : testing::FakeSession {
  // Wraps the one script in the list FakeSession takes. The side name is the prefix the
  // connection's log lines carry, as in "Host1 search error: ...".
  explicit Session(Script script, const std::string& side = "Host1")
      : FakeSession(std::vector<Script>{std::move(script)}, side, true) {}
};

// Turns a header-field result into one comparable string: nullopt becomes "<failed>", an empty map
// becomes "". Fields are joined by ";" in the map's own order, and a field's values by "|". For
// example, MESSAGE-ID with one value and RECEIVED with "x y" and "z" give
// "MESSAGE-ID=<a@b>;RECEIVED=x y|z".
std::string render(const std::optional<HeaderFieldMap>& m) {
  if (!m) return "<failed>";
  std::string out;
  for (const auto& [name, values] : *m) {
    if (!out.empty()) out += ";";
    out += name + "=";
    // The "|" goes before every value but the first, so a field with one value shows no separator.
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "|" : "") + values[i];
  }
  return out;
}

// Picks which connection call the switch below makes for a case, and so how its result is turned
// into the expected string.
enum class FetchOp { flags, date, size, message, headers, block };

// One fetch of UID 5: the command the script waits for, the raw reply sent back, and the result as
// rendered by the switch.
struct FetchCase {
  const char* name;
  FetchOp op;
  std::string command;
  std::string reply;  // raw, "{tag}" replaced
  std::string expected;
};

// Answers to a fetch of UID 5, each with what the fetch gives.
std::vector<FetchCase> requested_uid_cases() {
  using Op = FetchOp;
  // These are the exact command lines each operation must send for UID 5. The script fills "{tag}"
  // with the tag of the moment, so the cases need not know tag numbers.
  const std::string kFlags = "{tag} UID FETCH 5 (FLAGS)";
  const std::string kDate = "{tag} UID FETCH 5 (INTERNALDATE)";
  const std::string kSize = "{tag} UID FETCH 5 (RFC822.SIZE)";
  const std::string kBody = "{tag} UID FETCH 5 (BODY.PEEK[])";
  const std::string kHeaders = "{tag} UID FETCH 5 (BODY.PEEK[HEADER.FIELDS (Message-Id Received)])";
  const std::string kBlock = "{tag} UID FETCH 5 (BODY.PEEK[HEADER])";
  // All cases run in list order on one connection, each consuming one command and its reply.
  // Reordering entries needs no other change, because the script is built from this same list.
  return {
      {"flags after another message's update", Op::flags, kFlags,
       "* 1 FETCH (UID 3 FLAGS (\\Deleted))\r\n* 2 FETCH (FLAGS (\\Seen \\Flagged) UID 5)\r\n{tag} OK\r\n",
       "\\Seen \\Flagged"},
      {"flags of another message only", Op::flags, kFlags, "* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n{tag} OK\r\n", ""},
      {"empty flag list", Op::flags, kFlags, "* 2 FETCH (UID 5 FLAGS ())\r\n{tag} OK\r\n", ""},
      {"flags refused", Op::flags, kFlags, "{tag} NO try later\r\n", ""},
      {"flags under the UID with a leading zero", Op::flags, kFlags, "* 2 FETCH (UID 05 FLAGS (\\Seen))\r\n{tag} OK\r\n",
       "\\Seen"},
      {"flags of two messages under one UID, one with a leading zero", Op::flags, kFlags,
       "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n* 3 FETCH (UID 05 FLAGS (\\Draft))\r\n{tag} OK\r\n", ""},
      {"flags under UID 0, which is none", Op::flags, kFlags, "* 2 FETCH (UID 0 FLAGS (\\Seen))\r\n{tag} OK\r\n", ""},
      {"date keeps its leading blank", Op::date, kDate,
       "* 1 FETCH (UID 3 INTERNALDATE \"01-Jan-2020 00:00:00 +0000\")\r\n"
       "* 2 FETCH (UID 5 INTERNALDATE \" 4-Mar-2026 09:05:07 +0100\")\r\n{tag} OK\r\n",
       " 4-Mar-2026 09:05:07 +0100"},
      {"date of a vanished UID", Op::date, kDate, "{tag} OK\r\n", ""},
      {"size after another message's", Op::size, kSize,
       "* 1 FETCH (UID 3 RFC822.SIZE 999)\r\n* 2 FETCH (UID 5 RFC822.SIZE 1234)\r\n{tag} OK\r\n", "1234"},
      {"size answer without UID", Op::size, kSize, "* 2 FETCH (RFC822.SIZE 77)\r\n{tag} OK\r\n", "0"},
      {"size refused with BAD", Op::size, kSize, "{tag} BAD no\r\n", "0"},
      {"body after another message's body", Op::message, kBody,
       "* 1 FETCH (UID 3 BODY[] {3}\r\nabc)\r\n* 2 FETCH (UID 5 BODY[] {9}\r\nA: 1\r\n\r\nx)\r\n{tag} OK\r\n",
       "A: 1\r\n\r\nx"},
      {"flag update for the same UID but no body", Op::message, kBody,
       "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n{tag} OK\r\n", "<none>"},
      {"body refused", Op::message, kBody, "{tag} NO gone\r\n", "<none>"},
      {"body after a flag update of the same message", Op::message, kBody,
       "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 5 BODY[] {3}\r\nxyz)\r\n{tag} OK\r\n", "xyz"},
      {"size after a flag update of the same message", Op::size, kSize,
       "* 2 FETCH (FLAGS () UID 5)\r\n* 2 FETCH (UID 5 RFC822.SIZE 42)\r\n{tag} OK\r\n", "42"},
      {"date after a flag update of the same message", Op::date, kDate,
       "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 5 INTERNALDATE \"01-Feb-2024 10:00:00 +0000\")\r\n"
       "{tag} OK\r\n",
       "01-Feb-2024 10:00:00 +0000"},
      {"header fields after a flag update of the same message", Op::headers, kHeaders,
       "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n"
       "* 2 FETCH (UID 5 BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {19}\r\nMessage-ID: <a@b>\r\n)\r\n{tag} OK\r\n",
       "MESSAGE-ID=<a@b>"},
      {"header fields missing from the answer", Op::headers, kHeaders,
       "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n{tag} OK\r\n", "<failed>"},
      {"header block after a flag update of the same message", Op::block, kBlock,
       "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n* 2 FETCH (UID 5 BODY[HEADER] {6}\r\nA: 1\r\n)\r\n{tag} OK\r\n",
       "A: 1\r\n"},
      {"header fields after another message's", Op::headers, kHeaders,
       "* 1 FETCH (UID 3 BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {15}\r\nMessage-Id: <o>)\r\n"
       "* 2 FETCH (UID 5 BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {51}\r\n"
       "Message-ID: <a@b>\r\nReceived: x\r\n y\r\nReceived: z\r\n\r\n)\r\n{tag} OK\r\n",
       "MESSAGE-ID=<a@b>;RECEIVED=x y|z"},
      {"header fields absent from the message", Op::headers, kHeaders,
       "* 2 FETCH (UID 5 BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {2}\r\n\r\n)\r\n{tag} OK\r\n", ""},
      {"header fields of a vanished UID", Op::headers, kHeaders, "{tag} OK\r\n", "<failed>"},
      {"header fields refused", Op::headers, kHeaders, "{tag} BAD what\r\n", "<failed>"},
      {"header block unchanged", Op::block, kBlock,
       "* 2 FETCH (UID 5 BODY[HEADER] {24}\r\nSubject: \xe9t\xe9\r\nX:  1 \r\n\r\n)\r\n{tag} OK\r\n",
       "Subject: \xe9t\xe9\r\nX:  1 \r\n\r\n"},
      {"header block refused", Op::block, kBlock, "{tag} NO\r\n", "<none>"},
      // An item nobody asked for never stands in for the one asked; the
      // asked one twice with different values is none at all.
      {"header fields beside another section", Op::headers, kHeaders,
       "* 2 FETCH (UID 5 BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {19}\r\nMessage-ID: <a@b>\r\n"
       " BODY[HEADER.FIELDS (X)] {19}\r\nMessage-ID: <c@d>\r\n)\r\n{tag} OK\r\n",
       "MESSAGE-ID=<a@b>"},
      {"only another section of the header", Op::headers, kHeaders,
       "* 2 FETCH (UID 5 BODY[HEADER.FIELDS.NOT (MESSAGE-ID RECEIVED)] {19}\r\nMessage-ID: <c@d>\r\n)\r\n"
       "{tag} OK\r\n",
       "<failed>"},
      {"header fields named in another order and quoted", Op::headers, kHeaders,
       "* 2 FETCH (UID 5 BODY[HEADER.FIELDS (\"Received\" \"Message-ID\")] {19}\r\nMessage-ID: <a@b>\r\n)\r\n"
       "{tag} OK\r\n",
       "MESSAGE-ID=<a@b>"},
      {"header fields twice, with another message's identity", Op::headers, kHeaders,
       "* 2 FETCH (UID 5 BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {19}\r\nMessage-ID: <a@b>\r\n"
       " BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {19}\r\nMessage-ID: <c@d>\r\n)\r\n{tag} OK\r\n",
       "<failed>"},
      {"body twice in two responses, different", Op::message, kBody,
       "* 2 FETCH (UID 5 BODY[] {3}\r\nxyz)\r\n* 2 FETCH (UID 5 BODY[] {3}\r\nabc)\r\n{tag} OK\r\n", "<none>"},
      {"body twice alike", Op::message, kBody,
       "* 2 FETCH (UID 5 BODY[] {3}\r\nxyz BODY[] \"xyz\")\r\n{tag} OK\r\n", "xyz"},
      {"only part of the body", Op::message, kBody, "* 2 FETCH (UID 5 BODY[]<0> {3}\r\nxyz)\r\n{tag} OK\r\n",
       "<none>"},
      {"a body under two UIDs", Op::message, kBody, "* 2 FETCH (UID 5 UID 6 BODY[] {3}\r\nxyz)\r\n{tag} OK\r\n",
       "<none>"},
      {"flags changed by another client during the fetch: the latest", Op::flags, kFlags,
       "* 2 FETCH (UID 5 FLAGS (\\Deleted))\r\n* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n{tag} OK\r\n", "\\Seen"},
      {"size twice alike", Op::size, kSize, "* 2 FETCH (UID 5 RFC822.SIZE 42 RFC822.SIZE 42)\r\n{tag} OK\r\n",
       "42"},
  };
}

TEST(Messages, FetchTakesOnlyTheRequestedUid) {
  const std::vector<FetchCase> cases = requested_uid_cases();
  Script s = selected();
  // Each case's command and reply are queued before the session starts, in the same order the loop
  // below makes the calls. An extra or missing call would put every later reply against the wrong
  // case.
  for (const FetchCase& c : cases) s.expect(c.command).send(c.reply);
  Session session(std::move(s));
  ImapConnection& conn = *session.conn;
  using Op = FetchOp;
  for (const FetchCase& c : cases) {
    // Names the failing case in the report, since all cases share one test body.
    SCOPED_TRACE(c.name);
    std::string got;
    switch (c.op) {
      case Op::flags: got = conn.fetch_flags("5"); break;
      case Op::date: got = conn.fetch_internaldate("5"); break;
      // fetch_size gives a number with no failure marker, so an answer without UID 5 and a BAD
      // refusal both come out as "0".
      case Op::size: got = std::to_string(conn.fetch_size("5")); break;
      case Op::message: got = conn.fetch_message("5").value_or("<none>"); break;
      // The names are passed as "Message-Id", the form the command in kHeaders carries. The
      // expected strings show the map keys upper-cased whatever case the answer used.
      case Op::headers: got = render(conn.fetch_headers_checked("5", {"Message-Id", "Received"})); break;
      case Op::block: got = conn.fetch_header_block("5").value_or("<none>"); break;
    }
    EXPECT_EQ(got, c.expected);
  }
  session.finish();
}

// Two body fetches in flight: a server may answer them side by side, the
// second's body before the first has completed. Each body still goes to the
// fetch that asked for it, whichever is collected first; a refused fetch
// gives nothing and takes nothing from the other.
TEST(Messages, BodyFetchesInFlightEachGetTheirOwnBodies) {
  // The literal counts match the bytes that follow: "one" and "two" are {3}, "three" is {5}.
  const std::string one = "* 1 FETCH (UID 1 BODY[] {3}\r\none)\r\n", two = "* 2 FETCH (UID 2 BODY[] {3}\r\ntwo)\r\n";
  const std::string three = "* 3 FETCH (UID 3 BODY[] {5}\r\nthree)\r\n";
  struct Case {
    const char* name;
    std::string answers;  // raw
    // When this is false, the first fetch is collected first.
    bool second_first;    // the second fetch is collected first
    // The maps the first and second fetches should return.
    BodiesByUid first, second;
  };
  // The first fetch asks for UIDs 1 and 2 and the second for UID 3, so each expected map holds
  // only its own UIDs.
  const BodiesByUid both{{"1", "one"}, {"2", "two"}}, third{{"3", "three"}};
  // The replies name their tags outright, A0003 for the first fetch and A0004 for the second,
  // because one raw block answers both commands after both are sent. In the last case the first
  // fetch's NO still leaves the second its body.
  const Case cases[] = {
      {"in order", one + two + "A0003 OK\r\n" + three + "A0004 OK\r\n", false, both, third},
      {"side by side", one + three + two + "A0003 OK\r\nA0004 OK\r\n", false, both, third},
      {"side by side, the second collected first", three + one + two + "A0003 OK\r\nA0004 OK\r\n", true, both,
       third},
      {"the first refused", "A0003 NO busy\r\n" + three + "A0004 OK\r\n", false, {}, third},
  };
  // Each case gets a fresh session, since the interleaving of the replies differs from case to
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = selected();
    // Both commands must arrive before any answer is sent. So bodies_send must send and return
    // without reading a reply, and the reading is left to bodies_collect.
    s.expect("A0003 UID FETCH 1:2 (BODY.PEEK[])").expect("A0004 UID FETCH 3 (BODY.PEEK[])").send(c.answers);
    Session session(std::move(s));
    ImapConnection& conn = *session.conn;
    // Each handle names its own fetch. Collecting it later gathers the bodies for its UIDs,
    // including any read while the other fetch was collected.
    BodyFetch first = conn.bodies_send({"1", "2"});
    BodyFetch second = conn.bodies_send({"3"});
    // got2 is filled either before or after the first collect, so both collection orders are
    // checked against the same expected maps.
    BodiesByUid got2;
    if (c.second_first) got2 = conn.bodies_collect(second);
    EXPECT_EQ(conn.bodies_collect(first), c.first);
    if (!c.second_first) got2 = conn.bodies_collect(second);
    EXPECT_EQ(got2, c.second);
    session.finish();
  }
}

// Each criteria string is sent once through the checked call and once through the neutral call.
// The two results must agree, except that the neutral call turns a failure into an empty list.
TEST(Messages, SearchTellsFailureFromEmpty) {
  struct Case {
    std::string criteria;
    std::string reply;
    std::string expected;  // UIDs joined by blanks, or "<failed>"
    // The log lines one call should write. Only the BAD case writes one; a NO and an OK without
    // any SEARCH line fail without logging.
    std::vector<std::string> log;
  };
  // "* SEARCH" with no numbers is a success with no UIDs, shown as "", while a tagged OK with no
  // SEARCH line is "<failed>". Two SEARCH lines are joined in order, so "1 2" and "7" give "1 2
  // 7".
  const Case cases[] = {
      {"ALL", "* SEARCH 3 5 8\r\n{tag} OK done\r\n", "3 5 8", {}},
      {"SINCE 1-Jan-2024", "* SEARCH\r\n{tag} OK done\r\n", "", {}},
      {"ALL", "* SEARCH 1 2\r\n* SEARCH 7\r\n{tag} OK\r\n", "1 2 7", {}},
      // UIDs in the one form they are matched in; what is no UID as it came.
      {"ALL", "* SEARCH 002 0010 4294967295 0 00 4294967296 x\r\n{tag} OK\r\n",
       "2 10 4294967295 0 00 4294967296 x", {}},
      {"ALL", "{tag} OK but nothing said\r\n", "<failed>", {}},
      {"ALL", "{tag} NO [BADCHARSET] no\r\n", "<failed>", {}},
      {"FROM", "{tag} BAD missing argument\r\n", "<failed>",
       {"Host1 search error: UID command error: BAD missing argument"}},
  };
  Script s = selected();
  for (const Case& c : cases) {
    s.expect("{tag} UID SEARCH " + c.criteria).send(c.reply);
    // Queued twice because each case calls search_messages_checked and then search_messages, and
    // both send the command.
    s.expect("{tag} UID SEARCH " + c.criteria).send(c.reply);
  }
  Session session(std::move(s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.criteria + " / " + c.reply);
    LogCapture log;
    std::optional<std::vector<std::string>> checked = session.conn->search_messages_checked(c.criteria);
    std::vector<std::string> neutral = session.conn->search_messages(c.criteria);
    // Only nullopt becomes "<failed>"; an empty vector leaves got as "", which is how an empty
    // result is told from a failure.
    std::string got = checked ? "" : "<failed>";
    if (checked) {
      for (const std::string& uid : *checked) got += (got.empty() ? "" : " ") + uid;
    }
    EXPECT_EQ(got, c.expected);
    // On failure the neutral call must give an empty vector, so its result looks the same as a
    // search that found nothing.
    EXPECT_EQ(neutral, checked.value_or(std::vector<std::string>{}));
    std::vector<std::string> want_log = c.log;
    // Both calls log, so the expected lines are doubled. For the FROM case the BAD line is
    // expected twice, while a case with no log line stays empty.
    want_log.insert(want_log.end(), c.log.begin(), c.log.end());  // once per call
    // The capture is made inside the loop, so each case's lines are checked on their own.
    EXPECT_EQ(log.lines, want_log);
  }
  session.finish();
}

TEST(Messages, AppendResultsAndReasons) {
  // literal_sent says whether the server invites the literal with "+ go" and then receives the
  // message bytes. When it is false, the server answers the command line at once and no body is
  // sent.
  struct Case {
    std::string folder, flags, idate;
    std::string command;
    bool literal_sent;
    std::string answer;
    std::string expected;  // "uid:..." or "failed:reason"
  };
  // The expected commands show how the arguments are shaped. Flags are trimmed to one blank
  // between words, and all-blank flags drop the list. An empty date is left out, and the folder's
  // quote and backslash are escaped. An OK without APPENDUID gives "OK" as the uid, and so does
  // APPENDUID 0; "042" becomes "42". A NO reason loses its trailing blanks, a bare NO reads
  // "unknown server error", and a BAD is prefixed with the command.
  const Case cases[] = {
      {"INBOX", "\\Seen", "14-Mar-2026 09:05:07 +0100",
       "{tag} APPEND \"INBOX\" (\\Seen) \"14-Mar-2026 09:05:07 +0100\" {2}", true,
       "{tag} OK [APPENDUID 7 42] Append completed.", "uid:42"},
      {"Sent", "  \\Seen \\Flagged  ", "", "{tag} APPEND \"Sent\" (\\Seen \\Flagged) {2}", true, "{tag} OK done",
       "uid:OK"},
      {"a\"b\\c", "   ", " 4-Mar-2026 09:05:07 +0100", "{tag} APPEND \"a\\\"b\\\\c\" \" 4-Mar-2026 09:05:07 +0100\" {2}",
       false, "{tag} NO [TRYCREATE] no such mailbox  ", "failed:[TRYCREATE] no such mailbox"},
      {"X", "", "", "{tag} APPEND \"X\" {2}", true, "{tag} NO", "failed:unknown server error"},
      {"Z", "", "", "{tag} APPEND \"Z\" {2}", true, "{tag} OK [APPENDUID 7 042] done", "uid:42"},
      {"Z", "", "", "{tag} APPEND \"Z\" {2}", true, "{tag} OK [APPENDUID 7 0] done", "uid:OK"},
      {"Big", "", "", "{tag} APPEND \"Big\" {2}", false, "{tag} BAD too big",
       "failed:APPEND command error: BAD too big"},
  };
  Script s = selected();
  for (const Case& c : cases) {
    // "+ go" lets the client send the literal; the script then expects exactly two bytes, the size
    // in "{2}", before giving the final answer.
    if (c.literal_sent) {
      s.on(c.command, {"+ go"}).expect_literal(2).on("", {c.answer});
    } else {
      s.on(c.command, {c.answer});
    }
  }
  // Appends run against the side named Host2, although the expected append log line carries no
  // side name.
  Session session(std::move(s), "Host2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    LogCapture log;
    // The message is "hi", two bytes, which matches the "{2}" every expected command ends with.
    AppendResult r = session.conn->append_message(c.folder, "hi", c.flags, c.idate);
    // On success the uid is shown; on failure the reason is shown, so both the UID handling and
    // the reason wording are checked.
    EXPECT_EQ(r.ok() ? "uid:" + *r.uid : "failed:" + r.reason, c.expected);
    // A success logs nothing. A failure logs exactly one line, which names the folder and repeats
    // the same reason the result carries.
    if (r.ok()) {
      EXPECT_EQ(log.lines, std::vector<std::string>{});
    } else {
      EXPECT_EQ(log.lines, std::vector<std::string>{"could not append to folder " + c.folder + ": " + r.reason});
    }
  }
  session.finish();
}

// One facts fetch: each UID of the answer matched in one form (a leading
// zero names the same message, UID 0 none), and each flag item kept whole:
// one that would not stay one word of the flag string is kept out of it.
TEST(Messages, FactsAnswerMatchesUidsInOneFormAndKeepsEachFlagWhole) {
  Script s = selected();
  // Message 1 answers with UID 002, taken as UID 2. Messages 2 and 3 answer with UID 3 and UID 03,
  // which both name UID 3. Message 4 has UID 0, which names no message. Message 5 (UID 4) carries
  // a quoted date whose own quotes are escaped.
  s.expect("{tag} UID FETCH 2:4 (UID RFC822.SIZE FLAGS INTERNALDATE)")
      .send("* 1 FETCH (UID 002 RFC822.SIZE 10 FLAGS (\\Seen kw[1 caf\xc2\xa0\\Deleted \"a b\" \"quoted\" {3}\r\nx\ty "
            "kw[2]x) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"
            "* 2 FETCH (UID 3 RFC822.SIZE 20 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"
            "* 3 FETCH (UID 03 RFC822.SIZE 30 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"
            "* 4 FETCH (UID 0 RFC822.SIZE 40 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")\r\n"
            "* 5 FETCH (UID 4 RFC822.SIZE 50 FLAGS (\\Seen) INTERNALDATE \"\\\"01-Jan-2024 10:00:00 +0000\\\"\")\r\n"
            "{tag} OK done\r\n");
  Session session(std::move(s));
  ImapConnection& conn = *session.conn;
  // With a null name list the command asks for no header section, as the expected command above
  // shows.
  const FactItems want{nullptr, true, true};
  // The four UIDs become "2:4" on the wire: UID 0 is left out of the set, and 2, 3 and 4 run
  // together as one range.
  std::optional<FactsByUid> facts = conn.facts_collect(conn.facts_send({"2", "3", "4", "0"}, want));
  ASSERT_TRUE(facts);
  // UID 3 answered for two messages: neither is taken.
  ASSERT_EQ(facts->size(), 2u);
  // Message 1's flag list keeps, as words of the string, "\\Seen", "kw[1", the quoted "quoted"
  // without its quotes, and "kw[2]x". The items that could not stay one word go to odd_flags: one
  // holding non-ASCII bytes, "a b" with its blank, and the literal, which is kept by its "{3}"
  // marker while its bytes are dropped.
  const MessageFacts& two = facts->at("2");
  EXPECT_EQ(two.size, 10);
  EXPECT_EQ(two.flags, "\\Seen kw[1 quoted kw[2]x");
  EXPECT_EQ(two.odd_flags, (std::vector<std::string>{"caf\xc2\xa0\\Deleted", "a b", "{3}"}));
  // The date as host 1 gave it; whether it may go is judged when it is sent.
  EXPECT_EQ(facts->at("4").idate, "\"01-Jan-2024 10:00:00 +0000\"");

  // No UID at all: nothing is asked, and the reason says so.
  EXPECT_EQ(conn.facts_one("0", want), std::nullopt);
  // facts_one sends nothing for UID 0, since the script holds no command for it, and it leaves
  // NO_UID as the reason.
  EXPECT_EQ(conn.last_error, NO_UID);
  session.finish();
}

// Whatever FLAGS and INTERNALDATE host 1 gives, the message is read: each
// flag item is one word of the flag string (Cyrus' a]b, a keyword NIL, a
// control byte) or kept out whole, and what is no date stays to be named
// where it would be sent. fetch_flags reads the same words.
TEST(Messages, EveryFlagItemAndDateIsReadAndTheMessageKept) {
  struct Case {
    const char* name;
    std::string items;  // after UID and size
    // The flag string facts_one should build, and fetch_flags should return, for this answer.
    std::string flags;
    // The items the answer carried that are kept out of the flag string whole.
    std::vector<std::string> odd;
    // The date as it came, with no checking at this stage.
    std::string idate;
  };
  const std::string date = "01-Jan-2024 10:00:00 +0000";
  const std::string dated = " INTERNALDATE \"" + date + "\"";
  // Built with an explicit count, since a '\0' in a plain string literal would end the string
  // there.
  const std::string nul(1, '\0');
  // A list inside FLAGS goes to odd_flags, and so do FLAGS NIL and a bare FLAGS word, leaving the
  // flag string empty. A NIL or unquoted date is kept as written, and a NUL inside the date's
  // quotes stays in it.
  const Case cases[] = {
      {"keywords with a bracket Cyrus lets through", "FLAGS (\\Seen a]b x] zz] kw[1]]x)" + dated,
       "\\Seen a]b x] zz] kw[1]]x", {}, date},
      {"a keyword NIL, in any case", "FLAGS (\\Recent NIL nil)" + dated, "\\Recent NIL nil", {}, date},
      {"a control byte and DEL", "FLAGS (a\x01z \x7f \\Seen\x1b)" + dated, "a\x01z \x7f \\Seen\x1b", {}, date},
      {"a keyword beginning with a tilde", "FLAGS (~kw \\Seen)" + dated, "~kw \\Seen", {}, date},
      {"a list among the flags", "FLAGS (\\Seen (x y) ())" + dated, "\\Seen", {"(x y)", "()"}, date},
      {"FLAGS NIL", "FLAGS NIL" + dated, "", {"NIL"}, date},
      {"FLAGS as one word", "FLAGS \\Seen" + dated, "", {"\\Seen"}, date},
      {"INTERNALDATE NIL", "FLAGS (\\Seen) INTERNALDATE NIL", "\\Seen", {}, "NIL"},
      {"a date as a word", "FLAGS (\\Seen) INTERNALDATE 01-Jan-2024", "\\Seen", {}, "01-Jan-2024"},
      {"a NUL inside the date's quotes", "FLAGS (\\Seen) INTERNALDATE \"01-Jan" + nul + "-2024\"", "\\Seen", {},
       "01-Jan" + nul + "-2024"},
  };
  Script s = selected();
  for (const Case& c : cases) {
    // The same answer is sent to both commands below. fetch_flags receives the size and date too,
    // and must read the same flag words as facts_one.
    const std::string answer = "* 1 FETCH (UID 7 RFC822.SIZE 10 " + c.items + ")\r\n{tag} OK done\r\n";
    s.expect("{tag} UID FETCH 7 (UID RFC822.SIZE FLAGS INTERNALDATE)").send(answer);
    s.expect("{tag} UID FETCH 7 (FLAGS)").send(answer);
  }
  Session session(std::move(s));
  ImapConnection& conn = *session.conn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // last_error is printed when the message is not read, to show the case's reason.
    std::optional<MessageFacts> f = conn.facts_one("7", FactItems{nullptr, true, true});
    ASSERT_TRUE(f) << conn.last_error;
    EXPECT_EQ(f->flags, c.flags);
    EXPECT_EQ(f->odd_flags, c.odd);
    EXPECT_EQ(f->idate, c.idate);
    // fetch_flags must give the same string facts_one built from the same FLAGS item.
    EXPECT_EQ(conn.fetch_flags("7"), c.flags);
  }
  session.finish();
}

// A literal inside a FLAGS list is that flag item's own, wherever it stands:
// left out as its marker, and never taken by the header item after it, so
// a message is never judged by a header another message's FLAGS carry. An
// answer that cannot be read item by item costs its own message alone.
TEST(Messages, ALiteralInAFlagListStaysWithItsItem) {
  struct Case {
    const char* name;
    std::string flags;  // the FLAGS value of message 7
    std::optional<std::string> read;  // its flag string; nullopt: the message is not read
    std::vector<std::string> odd;
  };
  // Message 8's header. Its literal marker is computed from its length, 35 bytes giving "{35}", so
  // the count stays right if the text changes.
  const std::string other = "Message-ID: <eight@example.org>\r\n\r\n";
  const std::string other_literal = "{" + std::to_string(other.size()) + "}\r\n" + other;
  // "two, one a literal8" passes 28 as the length so the embedded NUL and everything after it stay
  // in the string. The last three cases leave message 7 unread: a literal glued to the flag after
  // it, and a literal with more bytes than its size.
  const Case cases[] = {
      {"at the start", "({3}\r\nabc \\Seen)", "\\Seen", {"{3}"}},
      {"in the middle", "(\\Seen {3}\r\nabc \\Answered)", "\\Seen \\Answered", {"{3}"}},
      {"at the end", "(\\Seen {3}\r\nabc)", "\\Seen", {"{3}"}},
      {"holding another message's header", "(\\Seen " + other_literal + " \\Answered)", "\\Seen \\Answered",
       {"{" + std::to_string(other.size()) + "}"}},
      {"glued to a word, holding another message's header", "(\\Seen kw" + other_literal + " \\Answered)",
       "\\Seen kw{" + std::to_string(other.size()) + "} \\Answered", {}},
      {"two, one a literal8", std::string("(~{3}\r\na\0b kw{2}\r\nxy \\Draft)", 28), "kw{2} \\Draft", {"{3}"}},
      {"the whole list", "{8}\r\n(\\Seen) ", "", {"{8}"}},
      {"in a list among the flags", "(\\Seen (a " + other_literal + "))", "\\Seen",
       {"(a {" + std::to_string(other.size()) + "})"}},
      {"glued to the flag after it", "(\\Seen {3}\r\nabc\\Answered)", std::nullopt, {}},
      {"glued to a word and to the flag after it", "(kw{3}\r\nabc\\Answered)", std::nullopt, {}},
      {"more bytes than the literal's size", "(\\Seen {2}\r\nabc)", std::nullopt, {}},
  };
  const std::vector<std::string> names = {"MESSAGE-ID"};
  const std::string own = "Message-ID: <seven@example.org>\r\n\r\n";
  // Message 7's own header section, with its size taken from own, follows the FLAGS item. A
  // literal inside FLAGS must therefore not swallow it or be mistaken for it.
  const std::string header_item = " BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(own.size()) + "}\r\n" + own;
  // One batch of UIDs 7 and 8 asks for the header section named by names, plus the size, flags and
  // date.
  const std::string command = "{tag} UID FETCH 7:8 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] FLAGS "
                              "INTERNALDATE)";
  Script s = selected();
  // Message 8 comes second with its own header every time, so each case also checks that a bad
  // message 7 leaves message 8 intact.
  for (const Case& c : cases) {
    // Message 8 follows with its own header: it is read whatever message 7 gave.
    s.expect(command).send("* 1 FETCH (UID 7 RFC822.SIZE 10 FLAGS " + c.flags +
                           " INTERNALDATE \"01-Jan-2024 10:00:00 +0000\"" + header_item + ")\r\n"
                           "* 2 FETCH (UID 8 RFC822.SIZE 20 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 "
                           "+0000\" BODY[HEADER.FIELDS (MESSAGE-ID)] " + other_literal + ")\r\n{tag} OK done\r\n");
  }
  Session session(std::move(s));
  ImapConnection& conn = *session.conn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FactsByUid> facts = conn.facts_collect(conn.facts_send({"7", "8"}, FactItems{&names, true, true}));
    // The batch as a whole must still succeed when message 7 cannot be read.
    ASSERT_TRUE(facts);
    // Message 8 keeps its own header and flags whatever message 7's FLAGS held.
    ASSERT_TRUE(facts->count("8"));
    EXPECT_EQ(facts->at("8").header, other);
    EXPECT_EQ(facts->at("8").flags, "\\Seen");
    // An unread message 7 is simply absent from the map; no empty entry is left in its place.
    if (!c.read) {
      EXPECT_FALSE(facts->count("7"));
      continue;
    }
    ASSERT_TRUE(facts->count("7"));
    const MessageFacts& seven = facts->at("7");
    // When read, message 7 has its own header, not the one carried in its FLAGS literal.
    EXPECT_EQ(seven.header, own);
    EXPECT_EQ(seven.flags, c.read);
    EXPECT_EQ(seven.odd_flags, c.odd);
    EXPECT_EQ(seven.idate, "01-Jan-2024 10:00:00 +0000");
  }
  session.finish();
}

// A batch takes each message's items by the name they were asked under: an
// item nobody asked for never stands in for one asked, and an asked item
// given twice with different values leaves that message alone unread,
// FLAGS aside: a server tells them again as they change.
// Asked for again alone, it says why.
TEST(Messages, BatchesTakeTheItemsAskedFor) {
  struct Case {
    const char* name;
    std::string seven;  // the responses about message 7, after "* 1 FETCH (UID 7"
    bool read;
    // The flags expected when message 7 is read; only the changed-flags case overrides it.
    std::string flags = "\\Seen";  // those taken, when read
  };
  const std::string own = "Message-ID: <seven@example.org>\r\n\r\n";
  const std::string other = "Message-ID: <eight@example.org>\r\n\r\n";
  // Each header item's literal size is taken from its own text, so the two stay in step.
  const std::string header = " BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(own.size()) + "}\r\n" + own;
  const std::string header8 = " BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(other.size()) + "}\r\n" + other;
  // A section nobody asked for, holding message 8's text, to check that it never replaces message
  // 7's asked header.
  const std::string x = " BODY[HEADER.FIELDS (X-OTHER)] {" + std::to_string(other.size()) + "}\r\n" + other;
  const std::string facts = " RFC822.SIZE 10 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\"";
  // An unasked section before or after the asked one leaves message 7 read. The asked header twice
  // with different text, or the size twice with different values, leaves it unread. FLAGS sent
  // again in a later response is read either way, and the later value holds, so "()" gives "".
  const Case cases[] = {
      {"another section after the asked one", facts + header + x + ")", true},
      {"another section before the asked one", facts + x + header + ")", true},
      {"the asked header twice, the second another message's", facts + header + header8 + ")", false},
      {"the size twice, different", facts + header + " RFC822.SIZE 11)", false},
      // Another client's change, told as it happens: the latest holds.
      {"the flags again in a response of their own, changed", facts + header + ")\r\n* 1 FETCH (UID 7 FLAGS ())",
       true, ""},
      {"the flags again in a response of their own, alike",
       facts + header + ")\r\n* 1 FETCH (UID 7 FLAGS (\\Seen))", true},
  };
  const std::vector<std::string> names = {"MESSAGE-ID"};
  const FactItems want{&names, true, true};
  const std::string items = " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] FLAGS INTERNALDATE)";
  Script s = selected();
  for (const Case& c : cases) {
    // c.seven closes message 7's response itself, and may add a second one, so only the line end
    // is added here.
    const std::string seven = "* 1 FETCH (UID 7" + c.seven + "\r\n";
    s.expect("{tag} UID FETCH 7:8" + items)
        .send(seven + "* 2 FETCH (UID 8" + facts + header8 + ")\r\n{tag} OK done\r\n");
    // Only unread cases get this single-UID exchange, which replays message 7's responses so
    // facts_one can name the reason.
    if (!c.read) s.expect("{tag} UID FETCH 7" + items).send(seven + "{tag} OK done\r\n");
  }
  Session session(std::move(s));
  ImapConnection& conn = *session.conn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FactsByUid> got = conn.facts_collect(conn.facts_send({"7", "8"}, want));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->count("8"));
    EXPECT_EQ(got->at("8").header, other);
    // Message 7 is present exactly when the case says it is read.
    EXPECT_EQ(got->count("7"), c.read ? 1u : 0u);
    if (c.read) {
      EXPECT_EQ(got->at("7").header, own);
      EXPECT_EQ(got->at("7").flags, c.flags);
      continue;
    }
    EXPECT_EQ(conn.facts_one("7", want), std::nullopt);
    // Asked alone, the same responses fail with ITEM_TWICE.
    EXPECT_EQ(conn.last_error, ITEM_TWICE);
  }
  session.finish();
}

// The same for a batch of bodies: a body given twice with different values
// is left out, and asked for alone it says why; a section nobody asked for
// is no body.
TEST(Messages, BodyBatchesTakeTheBodyAskedFor) {
  struct Case {
    const char* name;
    std::string seven;  // message 7's items after its UID
    std::optional<std::string> body;
  };
  // A header section beside the body, or the body twice with the same value (even split across two
  // responses and given once as a quoted string), still yields the body. Two different bodies, or
  // only BODY[TEXT], yield none.
  const Case cases[] = {
      {"the header section beside the body", " BODY[HEADER] {3}\r\nabc BODY[] {5}\r\nseven)", "seven"},
      {"the body twice, different", " BODY[] {5}\r\nseven BODY[] {5}\r\neight)", std::nullopt},
      {"the body twice, alike", " BODY[] {5}\r\nseven)\r\n* 1 FETCH (UID 7 BODY[] \"seven\")", "seven"},
      {"only the text section", " BODY[TEXT] {5}\r\nseven)", std::nullopt},
  };
  Script s = selected();
  for (const Case& c : cases) {
    const std::string seven = "* 1 FETCH (UID 7" + c.seven + "\r\n";
    s.expect("{tag} UID FETCH 7:8 (BODY.PEEK[])")
        .send(seven + "* 2 FETCH (UID 8 BODY[] {5}\r\neight)\r\n{tag} OK done\r\n");
    // Only cases without a body get the single-UID refetch that checks the reason.
    if (!c.body) s.expect("{tag} UID FETCH 7 (BODY.PEEK[])").send(seven + "{tag} OK done\r\n");
  }
  Session session(std::move(s));
  ImapConnection& conn = *session.conn;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodiesByUid got = conn.bodies_collect(conn.bodies_send({"7", "8"}));
    EXPECT_EQ(got["8"], "eight");
    // Compares presence and value together, so a missing body and an empty one are told apart.
    EXPECT_EQ(got.count("7") ? std::optional<std::string>(got["7"]) : std::nullopt, c.body);
    if (c.body) continue;
    EXPECT_EQ(conn.fetch_message("7"), std::nullopt);
    // The reason follows the case. Where the second body ("eight") differs from the first,
    // fetch_message reports ITEM_TWICE. Where only the TEXT section came, it reports "the answer
    // held no message".
    EXPECT_EQ(conn.last_error, std::string(c.seven.find("eight") != std::string::npos ? ITEM_TWICE
                                                                                          : "the answer held no message"));
  }
  session.finish();
}

TEST(Messages, StoreDeleteExpunge) {
  Script s = selected();
  // store_flags replaces the flag set with FLAGS.SILENT, and an empty flag string sends "()".
  // delete_message adds \\Deleted with +FLAGS.SILENT. The uid "OK" is sent as written, and the BAD
  // reply to it makes delete_message return false.
  s.on("{tag} UID STORE 5 FLAGS.SILENT (\\Seen \\Answered)", {"{tag} OK"})
      .on("{tag} UID STORE 5 FLAGS.SILENT ()", {"{tag} OK"})
      .on("{tag} UID STORE 5 +FLAGS.SILENT (\\Deleted)", {"{tag} NO read-only"})
      .on("{tag} UID STORE OK +FLAGS.SILENT (\\Deleted)", {"{tag} BAD invalid uid"})
      .on("{tag} EXPUNGE", {"{tag} BAD no"})
      .on("{tag} NOOP", {"{tag} OK"});
  Session session(std::move(s));
  ImapConnection& conn = *session.conn;
  EXPECT_TRUE(conn.store_flags("5", "\\Seen \\Answered"));
  EXPECT_TRUE(conn.store_flags("5", ""));
  EXPECT_FALSE(conn.delete_message("5"));
  EXPECT_FALSE(conn.delete_message("OK"));
  // expunge returns nothing, so its BAD answer can only be seen through what follows.
  conn.expunge();
  EXPECT_TRUE(conn.noop());  // the BAD left the connection usable
  session.finish();
}

TEST(Messages, Quota) {
  struct Case {
    std::vector<std::string> reply;
    std::string expected;  // "current/limit" or "<none>"
  };
  // STORAGE figures are in units of 1024 bytes, so 512 and 1024 give 524288 and 1048576, and the
  // resource name matches in any case. With two roots the first root's STORAGE is used. A reply
  // with no STORAGE gives 0/0, and only a NO or BAD gives no value.
  const Case cases[] = {
      {{"* QUOTAROOT INBOX \"User quota\"", "* QUOTA \"User quota\" (MESSAGE 3 100 storage 512 1024)", "{tag} OK"},
       "524288/1048576"},
      {{"* QUOTAROOT INBOX A B", "* QUOTA A (STORAGE 10 20)", "* QUOTA B (STORAGE 30 40)", "{tag} OK"},
       "10240/20480"},
      {{"* QUOTAROOT INBOX", "{tag} OK no quota"}, "0/0"},
      {{"* QUOTAROOT INBOX x", "* QUOTA x (MESSAGE 1 2)", "{tag} OK"}, "0/0"},
      // Figures too large for bytes in 64 bits, or for 64 bits at all, are
      // held at the largest multiple of 1024: plenty of room, not none.
      {{"* QUOTA \"\" (STORAGE 10 18446744073709551616)", "{tag} OK"}, "10240/9223372036854774784"},
      {{"* QUOTA \"\" (STORAGE 10 9007199254740992)", "{tag} OK"}, "10240/9223372036854774784"},
      {{"* QUOTA \"\" (STORAGE 99999999999999999999999 18446744073709551616)", "{tag} OK"},
       "9223372036854774784/9223372036854774784"},
      {{"* QUOTA \"\" (STORAGE 9007199254740991 9007199254740991)", "{tag} OK"},
       "9223372036854774784/9223372036854774784"},
      {{"* QUOTA \"\" (STORAGE 9007199254740990 9007199254740990)", "{tag} OK"},
       "9223372036854773760/9223372036854773760"},
      {{"{tag} NO denied"}, "<none>"},
      {{"{tag} BAD unknown command"}, "<none>"},
  };
  Script s = selected();
  // The same command is queued once per case, and each call consumes the next reply in order.
  for (const Case& c : cases) s.on("{tag} GETQUOTAROOT \"INBOX\"", c.reply);
  Session session(std::move(s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.front());
    std::optional<QuotaUsage> q = session.conn->get_quota();
    // Both byte figures are shown, so the conversion and the cap are checked for current use and
    // limit alike.
    EXPECT_EQ(q ? std::to_string(q->current_bytes) + "/" + std::to_string(q->limit_bytes) : "<none>", c.expected);
  }
  session.finish();
}

TEST(Messages, NoClientGivesNeutralValues) {
  LogCapture log;
  // A connection with no server behind it; every call below must fail without sending anything.
  auto conn = testing::scripted_conn(1, "Host2");
  EXPECT_EQ(conn->search_messages_checked(), std::nullopt);
  EXPECT_EQ(conn->fetch_message("1"), std::nullopt);
  EXPECT_EQ(conn->fetch_flags("1"), "");
  EXPECT_EQ(conn->fetch_internaldate("1"), "");
  // The calls that return plain values give their neutral forms: "" for flags and date, 0 for
  // size.
  EXPECT_EQ(conn->fetch_size("1"), 0);
  EXPECT_EQ(conn->fetch_headers_checked("1", {"Subject"}), std::nullopt);
  EXPECT_EQ(conn->fetch_header_block("1"), std::nullopt);
  AppendResult r = conn->append_message("INBOX", "x", "", "");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(conn->store_flags("1", ""));
  EXPECT_FALSE(conn->delete_message("1"));
  conn->expunge();
  EXPECT_EQ(conn->get_quota().has_value(), false);
  // Only the search and the append write a line. The other failed calls here, and the search's
  // repeat through nothing, add none.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"Host2 search error: not connected to the server",
                                                 "could not append to folder INBOX: not connected to the server"}));
}

}  // namespace
}  // namespace tidewell
