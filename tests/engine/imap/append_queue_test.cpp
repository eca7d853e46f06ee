// test-label: imap
// Appends with several commands in flight, against the scripted server: the
// literal forms each server allows, answers matched by tag and handed out in
// order, a refusal in the middle of a window or of a MULTIAPPEND batch
// reported for its own message only.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/imap/append_args.hpp"
#include "engine/imap/append_queue.hpp"
#include "support/fake_imap_server.hpp"
#include "support/fake_session.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using testing::LogCapture;
using testing::Script;

const std::string DATE = "14-Mar-2026 09:05:07 +0000";

// Logged in (the answer naming `caps`) with INBOX selected.
Script logged_in(const std::string& caps) {
  Script s;
  s.greet("* OK fake server ready")
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK [CAPABILITY IMAP4rev1 " + caps + "] logged in"})
      .on("{tag} SELECT \"INBOX\"", {"* 0 EXISTS", "{tag} OK [READ-WRITE] selected"});
  return s;
}

std::string uid_or_reason(const AppendResult& r) { return r.ok() ? *r.uid : "NO: " + r.reason; }

std::vector<std::string> take_all(AppendQueue& q, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(uid_or_reason(q.take(i)));
  return out;
}

bool has_non_sync_marker(const std::vector<std::string>& lines) {
  for (const auto& l : lines)
    if (l.find("+}") != std::string::npos) return true;
  return false;
}

TEST(AppendQueue, WithoutLiteralPlusOnlySynchronisingLiteralsAndTheNextCommandDoesNotWait) {
  Script s = logged_in("IDLE");
  // The answer to the first APPEND comes only after the second has begun,
  // and before its "+": the client matches it by its tag.
  s.on("A0003 APPEND \"INBOX\" {5}", {"+ go"}).expect_literal(5).expect("")
      .on("A0004 APPEND \"INBOX\" (\\Seen) \"" + DATE + "\" {5}", {"A0003 OK [APPENDUID 9 11] done", "+ go"})
      .expect_literal(5).expect("")
      .on("A0005 APPEND \"INBOX\" {5}", {"+ go"}).expect_literal(5).expect("")
      .reply("A0004 NO [OVERQUOTA] no room")
      .reply("A0005 OK [APPENDUID 9 12] done");
  testing::FakeSession session({s}, "Host2", true);
  LogCapture log;
  {
    AppendQueue q(*session.conn, "INBOX");
    EXPECT_FALSE(q.batched());
    q.add("one\r\n", "", "");
    q.add("two\r\n", " \\Seen ", DATE);
    q.add("thr\r\n", "", "");
    EXPECT_EQ(q.waiting(), 3u);
    EXPECT_EQ(take_all(q, 3), (std::vector<std::string>{"11", "NO: [OVERQUOTA] no room", "12"}));
    EXPECT_EQ(q.waiting(), 0u);
  }
  EXPECT_EQ(log.lines, std::vector<std::string>{"could not append to folder INBOX: [OVERQUOTA] no room"});
  EXPECT_FALSE(has_non_sync_marker(session.server.received()));
  session.finish();
}

TEST(AppendQueue, LiteralPlusSendsEveryLiteralWithoutWaiting) {
  const std::string big(70000, 'x');  // goes out on its own write
  const std::string mid(5000, 'y');
  Script s = logged_in("LITERAL+");
  // Nothing is answered until all three have arrived.
  s.expect("A0003 APPEND \"INBOX\" {5+}").expect_literal(5).expect("")
      .expect("A0004 APPEND \"INBOX\" {70000+}").expect_literal(70000).expect("")
      .expect("A0005 APPEND \"INBOX\" {5000+}").expect_literal(5000).expect("")
      .reply("* 1 EXISTS")
      .reply("A0003 OK [APPENDUID 9 11] done")
      .reply("A0004 NO too big")
      .reply("A0005 OK done");
  testing::FakeSession session({s}, "Host2", true);
  LogCapture log;
  {
    AppendQueue q(*session.conn, "INBOX");
    q.add("one\r\n", "", "");
    q.add(big, "", "");
    q.add(mid, "", "");
    EXPECT_EQ(q.waiting_bytes(), 75005);
    EXPECT_EQ(take_all(q, 3), (std::vector<std::string>{"11", "NO: too big", "OK"}));
  }
  EXPECT_EQ(log.lines, std::vector<std::string>{"could not append to folder INBOX: too big"});
  session.finish();
}

TEST(AppendQueue, LiteralMinusOnlyUpTo4096Bytes) {
  Script s = logged_in("LITERAL-");
  s.expect("A0003 APPEND \"INBOX\" {4096+}").expect_literal(4096).expect("")
      .on("A0004 APPEND \"INBOX\" {4097}", {"+ go"}).expect_literal(4097).expect("")
      .reply("A0003 OK [APPENDUID 9 1] done")
      .reply("A0004 OK [APPENDUID 9 2] done");
  testing::FakeSession session({s}, "Host2", true);
  {
    AppendQueue q(*session.conn, "INBOX");
    q.add(std::string(4096, 'a'), "", "");
    q.add(std::string(4097, 'b'), "", "");
    EXPECT_EQ(take_all(q, 2), (std::vector<std::string>{"1", "2"}));
  }
  session.finish();
}

TEST(AppendQueue, MultiappendBatchTakesItsUidsFromTheUidSet) {
  Script s = logged_in("LITERAL+ MULTIAPPEND");
  s.expect("A0003 APPEND \"INBOX\" {5+}").expect_literal(5)
      .expect(" (\\Seen) \"" + DATE + "\" {5+}").expect_literal(5)
      .expect(" {5+}").expect_literal(5).expect("")
      .reply("A0003 OK [APPENDUID 9 20,22:23] done");
  testing::FakeSession session({s}, "Host2", true);
  {
    AppendQueue q(*session.conn, "INBOX");
    EXPECT_TRUE(q.batched());
    q.add("one\r\n", "", "");
    q.add("two\r\n", "\\Seen", DATE);
    q.add("thr\r\n", "", "");
    EXPECT_EQ(take_all(q, 3), (std::vector<std::string>{"20", "22", "23"}));
  }
  session.finish();
}

TEST(AppendQueue, RefusedBatchIsSentAgainOneMessageAtATime) {
  Script s = logged_in("LITERAL+ MULTIAPPEND");
  s.expect("A0003 APPEND \"INBOX\" {5+}").expect_literal(5)
      .expect(" {5+}").expect_literal(5)
      .expect(" {5+}").expect_literal(5).expect("")
      .reply("A0003 NO [OVERQUOTA] the batch does not fit")
      // Each waits for "+": a refusal then comes before its message.
      .on("A0004 APPEND \"INBOX\" {5}", {"+ go"}).expect_literal(5).expect("")
      .reply("A0004 OK [APPENDUID 9 30] done")
      .on("A0005 APPEND \"INBOX\" {5}", {"+ go"}).expect_literal(5).expect("")
      .reply("A0005 NO [OVERQUOTA] no room")
      .on("A0006 APPEND \"INBOX\" {5}", {"+ go"}).expect_literal(5).expect("")
      .reply("A0006 OK [APPENDUID 9 31] done");
  testing::FakeSession session({s}, "Host2", true);
  LogCapture log;
  {
    AppendQueue q(*session.conn, "INBOX");
    q.add("one\r\n", "", "");
    q.add("two\r\n", "", "");
    q.add("thr\r\n", "", "");
    EXPECT_EQ(uid_or_reason(q.take(0)), "30");
    // Each failure is logged when its own message's result is taken.
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(uid_or_reason(q.take(1)), "NO: [OVERQUOTA] no room");
    EXPECT_EQ(uid_or_reason(q.take(2)), "31");
  }
  EXPECT_EQ(log.lines, std::vector<std::string>{"could not append to folder INBOX: [OVERQUOTA] no room"});
  session.finish();
}

TEST(AppendQueue, LostConnectionFailsEveryMessageInFlight) {
  Script s = logged_in("LITERAL+");
  s.expect("A0003 APPEND \"INBOX\" {5+}").expect_literal(5).expect("")
      .expect("A0004 APPEND \"INBOX\" {5+}").expect_literal(5).expect("")
      .reply("A0003 OK [APPENDUID 9 1] done")
      .drop();
  testing::FakeSession session({s}, "Host2", true);
  LogCapture log;
  {
    AppendQueue q(*session.conn, "INBOX");
    q.add("one\r\n", "", "");
    q.add("two\r\n", "", "");
    EXPECT_EQ(uid_or_reason(q.take(0)), "1");
    AppendResult second = q.take(1);
    EXPECT_FALSE(second.ok());
    // No refusal closed it: nothing is held for a later look.
    EXPECT_FALSE(second.held);
    EXPECT_NE(second.reason.find("EOF"), std::string::npos) << second.reason;
    // A later message fails at once, as on any closed connection.
    q.add("thr\r\n", "", "");
    EXPECT_EQ(uid_or_reason(q.take(2)), "NO: socket error: connection closed after an earlier failure");
  }
  session.finish();
}

// A BAD to a command whose literal went out unasked: the server may be
// reading the message as commands. Nothing more goes to it; the messages
// in flight are held, neither failed nor sent again, until the connection
// is open again and the caller has said which of them the server holds.
// Then the refused message (a whole batch: any of its messages) goes alone
// and waits for "+", so that its refusal comes before its text leaves; the
// others go as before.
TEST(AppendQueue, RefusalAfterAnUnaskedLiteralHoldsTheMessagesInFlightUntilResumed) {
  const std::string injected = "x1 DELETE Precious\r\n";
  const std::string n = std::to_string(injected.size());
  struct Case {
    const char* caps;
    bool batch;
  };
  for (const Case& c : {Case{"LITERAL+", false}, Case{"LITERAL+ MULTIAPPEND", true}}) {
    SCOPED_TRACE(c.caps);
    Script first = logged_in(c.caps);
    if (c.batch) {
      first.expect("A0003 APPEND \"INBOX\" {" + n + "+}").expect_literal(injected.size())
          .expect(" {" + n + "+}").expect_literal(injected.size())
          .expect(" {" + n + "+}").expect_literal(injected.size()).expect("");
    } else {
      for (const char* tag : {"A0003", "A0004", "A0005"})
        first.expect(std::string(tag) + " APPEND \"INBOX\" {" + n + "+}").expect_literal(injected.size()).expect("");
    }
    first.reply("A0003 BAD Error in IMAP command APPEND: Invalid system flag").wait_close();
    // The connection opened again: message 1 was found stored, 0 is
    // refused again before its text goes, 2 and the later one go through.
    Script again = logged_in(c.caps);
    again.on("A0003 APPEND \"INBOX\" {" + n + "}", {"A0003 BAD Error in IMAP command APPEND: Invalid system flag"});
    if (c.batch) {
      again.on("A0004 APPEND \"INBOX\" {" + n + "}", {"+ go"}).expect_literal(injected.size()).expect("")
          .reply("A0004 OK [APPENDUID 9 42] done")
          .expect("A0005 APPEND \"INBOX\" {7+}").expect_literal(7).expect("")
          .reply("A0005 OK [APPENDUID 9 43] done");
    } else {
      again.expect("A0004 APPEND \"INBOX\" {" + n + "+}").expect_literal(injected.size()).expect("")
          .expect("A0005 APPEND \"INBOX\" {7+}").expect_literal(7).expect("")
          .reply("A0004 OK [APPENDUID 9 42] done")
          .reply("A0005 OK [APPENDUID 9 43] done");
    }
    testing::FakeSession session({first, again}, "Host2", true);
    LogCapture log;
    {
      AppendQueue q(*session.conn, "INBOX");
      for (int i = 0; i < 3; ++i) q.add(injected, "", "");
      AppendResult held = q.take(0);
      EXPECT_TRUE(held.held);
      EXPECT_EQ(held.reason,
                "APPEND command error: BAD Error in IMAP command APPEND: Invalid system flag (refused after the "
                "message had gone out; connection closed)");
      EXPECT_TRUE(session.conn->imap->broken());
      EXPECT_EQ(q.refused(), c.batch ? (std::vector<std::size_t>{0, 1, 2}) : std::vector<std::size_t>{0});
      EXPECT_EQ(q.unsettled(), (std::vector<std::size_t>{0, 1, 2}));
      // Held too: nothing goes out on the closed connection.
      q.add("later\r\n", "", "");
      EXPECT_TRUE(q.take(0).held);
      EXPECT_EQ(q.waiting(), 4u);

      session.conn->imap = ImapClient::connect("127.0.0.1", session.server.port(), std::chrono::seconds(5));
      session.conn->imap->login("alice", "pw");
      session.conn->imap->select("\"INBOX\"");
      q.settle(1, "41");
      q.resume();
      EXPECT_EQ(take_all(q, 4),
                (std::vector<std::string>{"NO: APPEND command error: BAD Error in IMAP command APPEND: Invalid system flag",
                                          "41", "42", "43"}));
    }
    EXPECT_EQ(log.lines, std::vector<std::string>{"could not append to folder INBOX: APPEND command error: BAD Error "
                                                  "in IMAP command APPEND: Invalid system flag"});
    for (const std::string& line : session.server.received(0))
      EXPECT_EQ(line.find("A0006"), std::string::npos) << line;
    session.finish();
  }
}

// A line a server may refuse for its length is not followed by a literal it
// has not asked for: the literal waits for "+", and a refusal leaves the
// connection in step.
TEST(AppendQueue, LongLineAheadOfALiteralWaitsForTheServer) {
  std::string keywords;
  // The line reaches the limit only with its tag, command and literal.
  while (keywords.size() < MAX_LINE_AHEAD_OF_LITERAL - 20) keywords += "$k" + std::to_string(keywords.size()) + " ";
  keywords.resize(MAX_LINE_AHEAD_OF_LITERAL - 20);
  if (keywords.back() == ' ') keywords.back() = 'z';
  Script s = logged_in("LITERAL+");
  s.expect("A0003 APPEND \"INBOX\" (" + keywords + ") {5}")
      .reply("A0003 BAD command line too long")
      .expect("A0004 APPEND \"INBOX\" {5+}").expect_literal(5).expect("")
      .reply("A0004 OK [APPENDUID 9 7] done");
  testing::FakeSession session({s}, "Host2", true);
  {
    AppendQueue q(*session.conn, "INBOX");
    q.add("one\r\n", keywords, "");
    q.add("two\r\n", "", "");
    EXPECT_EQ(take_all(q, 2), (std::vector<std::string>{"NO: APPEND command error: BAD command line too long", "7"}));
  }
  session.finish();
}

// Flags and dates that a server could read as more of the command never go
// out; the connection stays in step for the next message.
TEST(AppendQueue, FlagsAndDatesThatCouldBreakTheLineAreRefusedBeforeSending) {
  struct Case {
    const char* flags;
    const char* date;
    const char* reason;
  };
  const Case cases[] = {
      {"\\Bogus", "", "NO: command APPEND: flag list refused: \\Bogus"},
      {"\\Seen {5}", "", "NO: command APPEND: flag list refused: \\Seen {5}"},
      {"x) CATENATE (URL \"/Precious/;UID=1\") (y", "",
       "NO: command APPEND: flag list refused: x) CATENATE (URL \"/Precious/;UID=1\") (y"},
      {"", "01-Jan-0 10:00:00 +0000", "NO: command APPEND: internal date refused: 01-Jan-0 10:00:00 +0000"},
      {"", "99-Foo-2020 10:00:00 +0000", "NO: command APPEND: internal date refused: 99-Foo-2020 10:00:00 +0000"},
  };
  Script s = logged_in("LITERAL+");
  s.expect("A0003 APPEND \"INBOX\" (\\Seen) \"" + DATE + "\" {5+}").expect_literal(5).expect("")
      .reply("A0003 OK [APPENDUID 9 3] done");
  testing::FakeSession session({s}, "Host2", true);
  {
    AppendQueue q(*session.conn, "INBOX");
    std::size_t ticket = 0;
    for (const Case& c : cases) {
      q.add("bad\r\n", c.flags, c.date);
      EXPECT_EQ(uid_or_reason(q.take(ticket++)), c.reason);
    }
    q.add("one\r\n", "\\Seen", DATE);
    EXPECT_EQ(uid_or_reason(q.take(ticket)), "3");
  }
  session.finish();
}

// A NO to a message with keywords (a keyword the server cannot keep) sends
// it once more with its system flags alone, once the others in flight are
// answered, waiting for "+"; its result names the keywords left out.
// Without keywords, or refused again, the refusal stands.
TEST(AppendQueue, RefusedWithKeywordsGoesOnceMoreWithItsSystemFlags) {
  Script s = logged_in("LITERAL+");
  s.expect("A0003 APPEND \"INBOX\" (\\Seen kw1 kw2) {5+}").expect_literal(5).expect("")
      .expect("A0004 APPEND \"INBOX\" (\\Flagged) {5+}").expect_literal(5).expect("")
      .expect("A0005 APPEND \"INBOX\" (kw3) {5+}").expect_literal(5).expect("")
      .reply("A0003 NO [CANNOT] Keyword length too long")
      .reply("A0004 NO [OVERQUOTA] no room")
      .reply("A0005 NO [CANNOT] Keyword length too long")
      .on("A0006 APPEND \"INBOX\" {5}", {"A0006 NO [OVERQUOTA] no room"})
      .on("A0007 APPEND \"INBOX\" (\\Seen) {5}", {"+ go"})
      .expect_literal(5).expect("")
      .reply("A0007 OK [APPENDUID 9 21] done");
  testing::FakeSession session({s}, "Host2", true);
  {
    AppendQueue q(*session.conn, "INBOX");
    q.add("one\r\n", "\\Seen kw1 kw2", "");
    q.add("two\r\n", "\\Flagged", "");
    q.add("thr\r\n", "kw3", "");
    AppendResult first = q.take(0);
    EXPECT_EQ(uid_or_reason(first), "21");
    EXPECT_EQ(first.keywords_left_out, (std::vector<std::string>{"kw1", "kw2"}));
    EXPECT_EQ(first.reason, "[CANNOT] Keyword length too long");
    EXPECT_EQ(uid_or_reason(q.take(1)), "NO: [OVERQUOTA] no room");
    AppendResult third = q.take(2);
    EXPECT_EQ(uid_or_reason(third), "NO: [OVERQUOTA] no room");
    EXPECT_TRUE(third.keywords_left_out.empty());
  }
  session.finish();
}

// A NO whose response code names another cause than the flags (over quota,
// no such folder, a limit, no permission) stands: the message does not go
// again without its keywords, and the next one follows in step.
TEST(AppendQueue, RefusedForAnotherCauseGoesOnce) {
  const char* refusals[] = {"[OVERQUOTA] Quota exceeded", "[TRYCREATE] Mailbox doesn't exist",
                            "[LIMIT] Too many messages", "[NOPERM] Permission denied", "[overquota] lower case"};
  Script s = logged_in("LITERAL+");
  int tag = 3;
  auto next_tag = [&tag] {
    std::string t = std::to_string(tag++);
    return "A" + std::string(4 - t.size(), '0') + t;
  };
  for (const char* refusal : refusals) {
    const std::string t = next_tag();
    s.expect(t + " APPEND \"INBOX\" (\\Seen kw1) {5+}").expect_literal(5).expect("").reply(t + " NO " + refusal);
  }
  const std::string last = next_tag();
  s.expect(last + " APPEND \"INBOX\" {5+}").expect_literal(5).expect("").reply(last + " OK [APPENDUID 9 7] done");
  testing::FakeSession session({s}, "Host2", true);
  {
    AppendQueue q(*session.conn, "INBOX");
    std::size_t ticket = 0;
    for (const char* refusal : refusals) {
      SCOPED_TRACE(refusal);
      q.add("one\r\n", "\\Seen kw1", "");
      AppendResult r = q.take(ticket++);
      EXPECT_EQ(uid_or_reason(r), std::string("NO: ") + refusal);
      EXPECT_TRUE(r.keywords_left_out.empty());
    }
    q.add("two\r\n", "", "");
    EXPECT_EQ(uid_or_reason(q.take(ticket)), "7");
  }
  session.finish();
}

// A message refused with NO for a keyword, its answer read just before a
// refusal that closes the connection: it goes with its system flags on the
// new connection, never behind the refusal on the old one.
TEST(AppendQueue, KeywordRetryBehindARefusalIsHeldNotFailed) {
  Script s = logged_in("LITERAL+");
  s.expect("A0003 APPEND \"INBOX\" (kw1) {5+}").expect_literal(5).expect("")
      .expect("A0004 APPEND \"INBOX\" {5+}").expect_literal(5).expect("")
      .expect("A0005 APPEND \"INBOX\" {5+}").expect_literal(5).expect("")
      .reply("A0003 NO [CANNOT] Keyword length too long")
      .reply("A0004 BAD Invalid date-time")
      .wait_close();
  testing::FakeSession session({s}, "Host2", true);
  {
    AppendQueue q(*session.conn, "INBOX");
    q.add("one\r\n", "kw1", "");
    q.add("two\r\n", "", "");
    q.add("thr\r\n", "", "");
    AppendResult first = q.take(0);
    EXPECT_TRUE(first.held) << uid_or_reason(first);
    // 0 was refused with NO: only the others may be stored.
    EXPECT_EQ(q.unsettled(), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(q.refused(), std::vector<std::size_t>{1});
    // What the look-up would find of 0 is another message's.
    q.settle(0, "41");
    EXPECT_TRUE(q.take(0).held);
  }
  session.finish();
  for (const std::string& line : session.server.received(0)) EXPECT_EQ(line.find("A0006"), std::string::npos) << line;
}
}  // namespace
}  // namespace tidewell
