// test-label: imap
// A folder pass whose host 2 refuses a message that had gone out behind
// its APPEND line: nothing more is sent on that connection (the server may
// be reading the message as commands), it is read until the server ends
// the session, then opened again, and the pass goes on with the same
// folder. Host 2 is asked what it holds; only what it lacks goes again, the
// refused message alone and waiting for the server's "+". One refusal costs
// that message alone, and nothing lands twice.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/fake_imap_server.hpp"
#include "support/fake_session.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using testing::FakeImapServer;
using testing::LogCapture;
using testing::Script;

std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

std::string mail(int i) {
  const std::string n = std::to_string(i);
  return "Message-ID: <m" + n + "@x>\r\nSubject: " + n + "\r\n\r\nbody\r\n";
}
const std::string SIZE = std::to_string(mail(1).size());
const std::string REFUSAL = "BAD Invalid date-time";

// The facts line of message `i` as the server holding it under `uid` gives it.
std::string facts_line(int seq, int uid, int i, const std::string& flags = "") {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + SIZE + " FLAGS (" +
         flags + ") INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] " +
         literal("Message-ID: <m" + std::to_string(i) + "@x>\r\n\r\n") + ")\r\n";
}

// "a:b" for a run of UIDs, "a,b,c" otherwise.
std::string uid_set(const std::vector<int>& uids) {
  bool run = true;
  for (std::size_t i = 1; i < uids.size(); ++i) run = run && uids[i] == uids[i - 1] + 1;
  if (run && uids.size() > 1) return std::to_string(uids.front()) + ":" + std::to_string(uids.back());
  std::string out;
  for (int uid : uids) out += (out.empty() ? "" : ",") + std::to_string(uid);
  return out;
}

const std::string FACTS = facts_line(1, 1, 1) + facts_line(2, 2, 2) + facts_line(3, 3, 3);

// Host 1 with messages 1 to `count` under UIDs 1 to `count`, `facts` their
// facts lines; `refused` is the UID whose From, Subject and Date the failed
// append's report asks for (0: none). Each of `fetches` is one fetch of
// bodies, in the order they are asked for. `marked` are the UIDs marked
// \Deleted last (--delete1).
Script host1_script(int refused, const std::string& facts = FACTS,
                    const std::vector<std::vector<int>>& fetches = {{1, 2, 3}}, int count = 3,
                    const std::vector<int>& marked = {}) {
  std::string listed;
  for (int i = 1; i <= count; ++i) listed += " " + std::to_string(i);
  const std::string n = std::to_string(count);
  Script s;
  s.greet("* PREAUTH fake server ready")
      .on("{tag} SELECT \"INBOX\"", {"* " + n + " EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH" + listed, "{tag} OK done"})
      .expect("{tag} UID FETCH 1:" + n + " (UID {*}")
      .send(facts + "{tag} OK done\r\n");
  for (const std::vector<int>& uids : fetches) {
    std::string bodies;
    for (int i : uids)
      bodies += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " BODY[] " + literal(mail(i)) + ")\r\n";
    s.expect("{tag} UID FETCH " + uid_set(uids) + " (BODY.PEEK[])").send(bodies + "{tag} OK done\r\n");
  }
  if (refused) s.on("{tag} UID FETCH " + std::to_string(refused) + " {*}", {"{tag} OK done"});
  for (int uid : marked) s.on("{tag} UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Deleted)", {"{tag} OK done"});
  s.wait_close();
  return s;
}

// Host 2's first connection, logged in with INBOX selected and empty; `caps`
// names what it offers.
Script host2_first(const std::string& caps) {
  Script s;
  s.greet("* OK fake server ready")
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK [CAPABILITY IMAP4rev1 " + caps + "] logged in"})
      .on("{tag} SELECT \"INBOX\"", {"* 0 EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH", "{tag} OK done"});
  return s;
}

// Host 2's first connection, logged in with INBOX selected: under UIDs 1
// to n it holds copies of host-1 messages `copies`, without flags.
Script host2_holding(const std::vector<int>& copies) {
  const std::string n = std::to_string(copies.size());
  std::string uids, facts;
  for (int i = 1; i <= static_cast<int>(copies.size()); ++i) {
    uids += " " + std::to_string(i);
    facts += facts_line(i, i, copies[i - 1]);
  }
  Script s;
  s.greet("* OK fake server ready")
      .on("{tag} LOGIN alice \"pw\"", {"{tag} OK [CAPABILITY IMAP4rev1 LITERAL+] logged in"})
      .on("{tag} SELECT \"INBOX\"", {"* " + n + " EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH" + uids, "{tag} OK done"})
      .expect("{tag} UID FETCH " + (copies.size() == 1 ? "1" : "1:" + n) + " (UID {*}")
      .send(facts + "{tag} OK done\r\n");
  return s;
}

// Three APPENDs, each with its literal sent unasked.
Script& three_unasked(Script& s) {
  for (const char* tag : {"A0004", "A0005", "A0006"})
    s.expect(std::string(tag) + " APPEND \"INBOX\" {*}{" + SIZE + "+}").expect_literal(mail(1).size()).expect("");
  return s;
}

// Host 2 opened again by the pass, with INBOX selected; the search for
// what it now holds above UID `above` answers `found`.
// With `old_ended`, the search must come after that gate opened.
Script host2_again(const std::string& caps, int above, const std::string& found,
                   std::optional<testing::Gate> old_ended = std::nullopt) {
  Script s;
  s.greet("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN " + caps + "] fake server ready")
      .on("{tag} LOGIN alice {*}", {"{tag} OK [CAPABILITY IMAP4rev1 " + caps + "] logged in"})
      .on("{tag} SELECT \"INBOX\"", {"* 2 EXISTS", "{tag} OK [READ-WRITE] selected"});
  if (old_ended) s.require(*old_ended, "host 2 searched while its old session still stored");
  s.on("{tag} UID SEARCH UID " + std::to_string(above + 1) + ":*", {"* SEARCH" + found, "{tag} OK done"});
  return s;
}

// A message sent alone, waiting for "+", and stored under `uid`.
Script& careful_stored(Script& s, int uid) {
  return s.on("{tag} APPEND \"INBOX\" {*}{" + SIZE + "}", {"+ go"})
      .expect_literal(mail(1).size())
      .expect("")
      .reply("{tag} OK [APPENDUID 9 " + std::to_string(uid) + "] done");
}

// A message sent unasked, as any after the refused one, and stored under `uid`.
Script& unasked_stored(Script& s, int uid) {
  return s.expect("{tag} APPEND \"INBOX\" {*}{" + SIZE + "+}")
      .expect_literal(mail(1).size())
      .expect("")
      .reply("{tag} OK [APPENDUID 9 " + std::to_string(uid) + "] done");
}

// A message sent unasked; its answer comes later.
Script& unasked(Script& s) {
  return s.expect("{tag} APPEND \"INBOX\" {*}{" + SIZE + "+}").expect_literal(mail(1).size()).expect("");
}

// A message sent alone and refused before its text went out.
Script& careful_refused(Script& s) { return s.on("{tag} APPEND \"INBOX\" {*}{" + SIZE + "}", {"{tag} " + REFUSAL}); }

struct Pass {
  std::vector<std::string> errors;
  int64_t transferred = 0;
  std::vector<std::string> lines;
  std::vector<std::vector<std::string>> host2_received;
};

Pass pass_between(Script host1, std::vector<Script> host2, SyncOptions options = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  FakeImapServer server1(std::move(host1));
  const std::size_t connections = host2.size();
  FakeImapServer server2(std::move(host2));
  Pass pass;
  {
    LogCapture log;
    Tidewell tw{std::move(options)};
    tw.clock.sleep = [](double) {};
    tw.conn1 = testing::preauth_conn(server1, "Host1", true, 1.0);
    tw.conn2 = testing::scripted_conn(server2.port(), "Host2");
    tw.conn2->timeout = 1.0;
    tw.conn2->imap = ImapClient::connect("127.0.0.1", server2.port(), timeout);
    tw.conn2->imap->login("alice", "pw");
    tw.conn2->imap->select("\"INBOX\"");
    tw._sync_folder("INBOX", "INBOX");
    tw.conn1->imap.reset();
    tw.conn2->imap.reset();
    pass.errors = tw.errors_log;
    pass.transferred = tw.counters.nb_msg_transferred;
    pass.lines = log.lines;
  }
  EXPECT_TRUE(server1.wait() && server2.wait());
  EXPECT_EQ(server1.failures(), std::vector<std::string>{});
  EXPECT_EQ(server2.failures(), std::vector<std::string>{});
  for (std::size_t i = 0; i < connections; ++i) pass.host2_received.push_back(server2.received(i));
  return pass;
}

std::string refused_error(int uid) {
  return "could not append msg INBOX/" + std::to_string(uid) + " (" + SIZE + " bytes) to INBOX: APPEND command error: " +
         REFUSAL;
}

// The refusal that closed the connection, as its held result tells it.
const std::string CLOSED_BY = "APPEND command error: " + REFUSAL + " (refused after the message had gone out; connection closed)";

// The warning for keyword `kw` of message `uid`, refused as too long.
std::string keyword_left_out(int uid, const std::string& kw) {
  return "msg INBOX/" + std::to_string(uid) + ": keyword \"" + kw +
         "\" left out because host 2 refused the flag list ([CANNOT] Keyword length too long)";
}

// The line that ends a folder whose old session did not end.
std::string not_ended(int unconfirmed, int left) {
  return "Host2: connection closed after a refusal (" + CLOSED_BY +
         ") and the server did not end that session within the time-out; " + std::to_string(unconfirmed) +
         " messages sent on it are not confirmed and not sent again in this run; folder [INBOX] ended with " +
         std::to_string(left) + " messages not copied";
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

// One refusal in a pass, and what the pass must give.
struct RefusalCase {
  const char* what;
  Script host1;
  std::vector<Script> host2;
  std::vector<std::string> errors;
  int64_t transferred;
  std::vector<std::string> copy_lines;  // beginnings, in order
};

void check_refusals(std::vector<RefusalCase>& cases) {
  for (RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    Pass pass = pass_between(std::move(c.host1), std::move(c.host2));
    EXPECT_EQ(pass.errors, c.errors);
    EXPECT_EQ(pass.transferred, c.transferred);
    std::vector<std::string> copies;
    for (const std::string& l : pass.lines)
      if (l.rfind("msg INBOX/", 0) == 0) copies.push_back(l.substr(0, l.find("\t ", l.find("\t to") + 1)));
    EXPECT_EQ(copies, c.copy_lines) << ::testing::PrintToString(pass.lines);
    EXPECT_TRUE(has_line_starting(pass.lines, "Host2: connection closed after a refusal (APPEND command error: " +
                                                  REFUSAL + " (refused after the message had gone out"))
        << ::testing::PrintToString(pass.lines);
    // Nothing went on the first connection after the refusal came.
    const std::vector<std::string>& first = pass.host2_received.front();
    for (const std::string& line : first) EXPECT_EQ(line.find("A0007"), std::string::npos) << line;
  }
}

TEST(AppendRefusal, OneRefusalCostsThatMessageAlone) {
  std::vector<RefusalCase> cases;
  {
    // Any of the batch's messages may be the refused one: each goes alone.
    Script first = host2_first("LITERAL+ MULTIAPPEND");
    first.expect("A0004 APPEND \"INBOX\" {*}{" + SIZE + "+}").expect_literal(mail(1).size());
    for (int i = 0; i < 2; ++i) first.expect(" {*}{" + SIZE + "+}").expect_literal(mail(1).size());
    first.expect("").reply("A0004 " + REFUSAL).wait_close();
    Script again = host2_again("LITERAL+ MULTIAPPEND", 0, "");
    careful_stored(again, 1);
    careful_refused(again);
    careful_stored(again, 2);
    again.wait_close();
    cases.push_back({"a BAD to the first MULTIAPPEND batch", host1_script(2), {first, again}, {refused_error(2)}, 2,
                     {"msg INBOX/1 {" + SIZE + "}\t to INBOX/1", "msg INBOX/3 {" + SIZE + "}\t to INBOX/2"}});
  }
  {
    // The refused one alone; the one after it goes as before, unasked.
    Script first = host2_first("LITERAL+");
    three_unasked(first).reply("A0004 OK [APPENDUID 9 1] done").reply("A0005 " + REFUSAL).wait_close();
    Script again = host2_again("LITERAL+", 1, " 1");
    unasked_stored(careful_refused(again), 2).wait_close();
    cases.push_back({"a BAD to the 2nd of a pipelined window", host1_script(2), {first, again}, {refused_error(2)}, 2,
                     {"msg INBOX/1 {" + SIZE + "}\t to INBOX/1", "msg INBOX/3 {" + SIZE + "}\t to INBOX/2"}});
  }
  {
    Script first = host2_first("LITERAL+");
    three_unasked(first)
        .reply("A0004 OK [APPENDUID 9 1] done")
        .reply("A0005 OK [APPENDUID 9 2] done")
        .reply("A0006 " + REFUSAL)
        .wait_close();
    Script again = host2_again("LITERAL+", 2, " 2");
    careful_refused(again).wait_close();
    cases.push_back({"a BAD to the last message of the folder", host1_script(3), {first, again}, {refused_error(3)}, 2,
                     {"msg INBOX/1 {" + SIZE + "}\t to INBOX/1", "msg INBOX/2 {" + SIZE + "}\t to INBOX/2"}});
  }
  {
    // The server found its footing after the BAD and stores the two
    // APPENDs behind it, still at it after the client has stopped
    // sending: host 2 is asked only once that session has ended. They are
    // found, copied once, and counted as copies; the refused one goes
    // again and is taken this time.
    testing::Gate stored;
    Script first = host2_first("LITERAL+");
    three_unasked(first)
        .reply("A0004 " + REFUSAL)
        .wait_close()
        .pause(std::chrono::milliseconds(300))
        .open(stored)
        .alongside();
    Script again = host2_again("LITERAL+", 0, " 7 8", stored);
    again.expect("{tag} UID FETCH 7:8 (UID {*}").send(facts_line(1, 7, 2) + facts_line(2, 8, 3) + "{tag} OK done\r\n");
    careful_stored(again, 9).wait_close();
    cases.push_back({"a server that stored the APPENDs after the BAD",
                     host1_script(0),
                     {first, again},
                     {},
                     3,
                     {"msg INBOX/1 {" + SIZE + "}\t to INBOX/9", "msg INBOX/2 {" + SIZE + "}\t to INBOX/7",
                      "msg INBOX/3 {" + SIZE + "}\t to INBOX/8"}});
  }
  {
    // No second connection: the folder ends with one line, as after a
    // lost connection, and nothing is counted per message.
    Script first = host2_first("LITERAL+");
    three_unasked(first).reply("A0004 " + REFUSAL).wait_close();
    cases.push_back({"the reconnection refused",
                     host1_script(0),
                     {first},
                     {"Host2: connection lost (APPEND command error: " + REFUSAL +
                      " (refused after the message had gone out; connection closed)) and not opened again; folder "
                      "[INBOX] ended with 3 messages not copied"},
                     0,
                     {}});
  }
  check_refusals(cases);
}

// What a refusal leaves behind beyond the appends: nothing sent twice,
// nothing else lost.
// One case of a folder pass after a refusal, and what it must give.
struct PassCase {
  const char* what;
  Script host1;
  std::vector<Script> host2;
  SyncOptions options;
  std::vector<std::string> errors;
  int64_t transferred;
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  std::vector<std::string> left_out = {};  // the warnings that name what was left out
  std::vector<std::string> copy_lines = {};  // beginnings, in order; unchecked when empty
};

void check_passes(std::vector<PassCase>& cases) {
  for (PassCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t connections = c.host2.size();
    Pass pass = pass_between(std::move(c.host1), std::move(c.host2), std::move(c.options), c.timeout);
    EXPECT_EQ(pass.errors, c.errors) << ::testing::PrintToString(pass.lines);
    EXPECT_EQ(pass.transferred, c.transferred);
    EXPECT_EQ(pass.host2_received.size(), connections);
    std::vector<std::string> left_out;
    for (const std::string& line : pass.lines)
      if (line.find("left out") != std::string::npos) left_out.push_back(line);
    EXPECT_EQ(left_out, c.left_out);
    if (c.copy_lines.empty()) continue;
    std::vector<std::string> copies;
    for (const std::string& l : pass.lines)
      if (l.rfind("msg INBOX/", 0) == 0 && l.find("\t to") != std::string::npos)
        copies.push_back(l.substr(0, l.find("\t ", l.find("\t to") + 1)));
    EXPECT_EQ(copies, c.copy_lines) << ::testing::PrintToString(pass.lines);
  }
}

// The facts lines of host-1 messages 1 to n under UIDs 1 to n: message i is
// a copy of message identity[i - 1]; `flags` by UID.
std::string host1_facts(const std::vector<int>& identity, const std::map<int, std::string>& flags = {}) {
  std::string facts;
  for (int i = 1; i <= static_cast<int>(identity.size()); ++i) {
    auto f = flags.find(i);
    facts += facts_line(i, i, identity[i - 1], f == flags.end() ? "" : f->second);
  }
  return facts;
}

// The beginning of the copy line of host-1 `uid` stored under host-2 `stored`.
std::string copied(int uid, int stored) {
  return "msg INBOX/" + std::to_string(uid) + " {" + SIZE + "}\t to INBOX/" + std::to_string(stored);
}

// The host-2 dialogues of NothingGoesTwice, one per case.

// Message 1 refused; the old session then neither ends nor answers: it may
// still store the two sent behind it.
std::vector<Script> refusal_then_silence() {
  Script first = host2_first("LITERAL+");
  three_unasked(first).reply("A0004 " + REFUSAL).pause(std::chrono::milliseconds(2500));
  return {first};
}

// Message 1 is confirmed and taken, 3 confirmed while 2's keyword refusal
// waited for the answers in flight, 4 refused; then the old session hangs.
std::vector<Script> keyword_refusal_then_refusal_then_silence() {
  Script first = host2_first("LITERAL+");
  three_unasked(first);
  unasked(first)
      .reply("A0004 OK [APPENDUID 9 1] done")
      .reply("A0005 NO [CANNOT] Keyword length too long")
      .reply("A0006 OK [APPENDUID 9 2] done")
      .reply("A0007 " + REFUSAL)
      .pause(std::chrono::milliseconds(2500));
  return {first};
}

// No APPENDUID: message 1 is taken and its twin, message 2, refused; the
// new connection finds one message with their identity.
std::vector<Script> twin_refused_without_appenduid() {
  Script first = host2_first("LITERAL+");
  // Message 2 waits for the answer to message 1: the decision on a twin
  // reads what the copy of the first one left.
  for (const char* tag : {"A0004", "A0005", "A0006"}) {
    first.expect(std::string(tag) + " APPEND \"INBOX\" {*}{" + SIZE + "+}").expect_literal(mail(1).size()).expect("");
    if (std::string(tag) == "A0004") first.reply("A0004 OK done");
  }
  first.reply("A0005 " + REFUSAL).wait_close();
  Script again = host2_again("LITERAL+", 0, " 1");
  again.expect("{tag} UID FETCH 1 (UID {*}").send(facts_line(1, 1, 1) + "{tag} OK done\r\n");
  again.on("{tag} APPEND \"INBOX\" {*}{" + SIZE + "}", {"+ go"}).expect_literal(mail(1).size()).expect("");
  again.reply("{tag} OK done").expect("{tag} APPEND \"INBOX\" {*}{" + SIZE + "+}").expect_literal(mail(1).size());
  again.expect("").reply("{tag} OK done").wait_close();
  return {first, again};
}

// The run after a session that did not end: host 2 holds the copies of 1
// and 3; 2 and 4 go.
std::vector<Script> holding_copies_of_1_and_3() {
  Script h2 = host2_holding({1, 3});
  unasked_stored(unasked_stored(h2, 3), 4).wait_close();
  return {h2};
}

// Message 1's keyword is refused with NO just before the BAD to message 2:
// it goes on the new connection with its system flags alone. With
// `elsewhere`, host 2 now holds a message with message 1's identity, stored
// from elsewhere.
std::vector<Script> keyword_refused_before_refusal(bool elsewhere) {
  Script first = host2_first("LITERAL+");
  three_unasked(first).reply("A0004 NO [CANNOT] Keyword length too long").reply("A0005 " + REFUSAL).wait_close();
  Script again = host2_again("LITERAL+", 0, elsewhere ? " 5" : "");
  if (elsewhere) again.expect("{tag} UID FETCH 5 (UID {*}").send(facts_line(1, 5, 1) + "{tag} OK done\r\n");
  again.on("{tag} APPEND \"INBOX\" (\\Seen) {*}{" + SIZE + "}", {"+ go"}).expect_literal(mail(1).size()).expect("");
  again.reply("{tag} OK [APPENDUID 9 6] done");
  unasked_stored(careful_refused(again), 7).wait_close();
  return {first, again};
}

// No APPENDUID, and two refusals. The first comes under a flag update, with
// the copy of message 3 answered and not taken yet; the old session stores
// the copy of 7 after the second.
std::vector<Script> two_refusals_without_appenduid() {
  Script first = host2_holding({2});
  for (int i = 0; i < 3; ++i) unasked(first);
  first.reply("A0005 OK done")
      .expect("A0008 UID STORE 1 FLAGS.SILENT (\\Seen)")
      .reply("A0006 OK done")
      .reply("A0007 " + REFUSAL)
      .wait_close();
  Script second = host2_again("LITERAL+", 1, " 2 3");
  second.expect("{tag} UID FETCH 2:3 (UID {*}").send(facts_line(1, 2, 1) + facts_line(2, 3, 3) + "{tag} OK done\r\n");
  second.on("{tag} UID STORE 1 FLAGS.SILENT (\\Seen)", {"{tag} OK done"});
  second.on("{tag} APPEND \"INBOX\" {*}{" + SIZE + "}", {"+ go"}).expect_literal(mail(1).size()).expect("");
  second.reply("{tag} OK done");
  unasked(second).reply("{tag} " + REFUSAL);
  unasked(unasked(second)).wait_close();
  Script third = host2_again("LITERAL+", 3, " 4 5 6");
  third.expect("{tag} UID FETCH 4:6 (UID {*}")
      .send(facts_line(1, 4, 4) + facts_line(2, 5, 6) + facts_line(3, 6, 3) + "{tag} OK done\r\n");
  careful_refused(third).wait_close();
  return {first, second, third};
}

// What the old session may still store is never sent again in this run,
// and a host-2 message is taken for one message's copy only.
TEST(AppendRefusal, NothingGoesTwice) {
  SyncOptions delete1, twins;
  delete1.delete1 = true;
  twins.syncduplicates = true;
  SyncOptions twins_resync = twins;
  twins_resync.resyncflags = true;
  const std::string unsent_1 = "could not append msg INBOX/1 (" + SIZE + " bytes) to INBOX: " + CLOSED_BY;
  const std::string unsent_4 = "could not append msg INBOX/4 (" + SIZE + " bytes) to INBOX: " + CLOSED_BY;
  const std::chrono::milliseconds short_wait{1000}, usual_wait{5000};
  std::vector<PassCase> cases = {
      // None goes again in this run, and the connection is not opened
      // again for this folder. The refused one is named: its refusal was read.
      {"a server that does not end its session", host1_script(1), refusal_then_silence(), {},
       {unsent_1, not_ended(2, 2)}, 0, short_wait},
      // 1 and 3 are copies, and --delete1 marks them; 2 was not stored and
      // goes in a later run.
      {"a server that does not end its session, with --delete1",
       host1_script(4, host1_facts({1, 2, 3, 4}, {{2, "\\Seen kw1"}}), {{1, 2, 3, 4}}, 4, {1, 3}),
       keyword_refusal_then_refusal_then_silence(), delete1, {unsent_4, not_ended(0, 1)}, 2, short_wait, {},
       {copied(1, 1), copied(3, 2)}},
      // The copy host 2 holds is message 1's; message 2 goes again.
      {"a refused twin without APPENDUID", host1_script(0, host1_facts({1, 1, 3})), twin_refused_without_appenduid(),
       twins, {}, 3},
      // The originals of 1 and 3 are marked; only 2 and 4 go, and are
      // marked in turn.
      {"the run after a session that did not end, with --delete1",
       host1_script(0, host1_facts({1, 2, 3, 4}, {{1, "\\Deleted"}, {2, "\\Seen kw1"}, {3, "\\Deleted"}}), {{2, 4}},
                    4, {2, 4}),
       holding_copies_of_1_and_3(), delete1, {}, 2, usual_wait, {}, {copied(2, 3), copied(4, 4)}},
      // Message 1 was not stored, so a message with its identity that host
      // 2 holds from elsewhere is not its copy: it goes all the same.
      {"a keyword refused just before a refusal", host1_script(2, host1_facts({1, 2, 3}, {{1, "\\Seen kw1"}})),
       keyword_refused_before_refusal(false), {}, {refused_error(2)}, 2, usual_wait, {keyword_left_out(1, "kw1")},
       {copied(1, 6), copied(3, 7)}},
      {"a keyword refused just before a refusal, its identity on host 2 from elsewhere",
       host1_script(2, host1_facts({1, 2, 3}, {{1, "\\Seen kw1"}})), keyword_refused_before_refusal(true), {},
       {refused_error(2)}, 2, usual_wait, {keyword_left_out(1, "kw1")}, {copied(1, 6), copied(3, 7)}},
      // The copy of 3 is accounted for once, so the copy of its twin 7,
      // stored after the second refusal, settles 7. (5 is the twin of 1.)
      {"a twin stored after a second refusal, without APPENDUID",
       host1_script(5, host1_facts({1, 2, 3, 4, 1, 6, 3}, {{2, "\\Seen"}}), {{1, 2, 3, 4, 5, 6, 7}}, 7),
       two_refusals_without_appenduid(), twins_resync, {refused_error(5)}, 5},
  };
  check_passes(cases);
}

// What else was in flight or followed the refusal is not lost.
TEST(AppendRefusal, NothingElseIsLost) {
  std::vector<PassCase> cases;
  {
    // Host 2 holds message 2 without its \Seen: the flag update goes out
    // behind the append of 3, reads its refusal, and goes again on the
    // new connection.
    Script first = host2_holding({2});
    unasked(unasked(first)).reply("A0005 OK [APPENDUID 9 2] done")
        .expect("A0007 UID STORE 1 FLAGS.SILENT (\\Seen)")
        .reply("A0006 " + REFUSAL)
        .wait_close();
    Script again = host2_again("LITERAL+", 2, "");
    again.on("{tag} UID STORE 1 FLAGS.SILENT (\\Seen)", {"{tag} OK done"});
    careful_stored(again, 3).wait_close();
    const std::string facts = facts_line(1, 1, 1) + facts_line(2, 2, 2, "\\Seen") + facts_line(3, 3, 3);
    SyncOptions resync;
    resync.resyncflags = true;
    cases.push_back({"a flag update in flight", host1_script(0, facts, {{1, 3}}), {first, again}, resync, {}, 2});
  }
  {
    // Refused with NO, the batch goes again one message per command, each
    // waiting for "+": a BAD then comes before the message and costs it
    // alone, on the same connection.
    Script only = host2_first("LITERAL+ MULTIAPPEND");
    only.expect("A0004 APPEND \"INBOX\" {*}{" + SIZE + "+}").expect_literal(mail(1).size());
    for (int i = 0; i < 2; ++i) only.expect(" {*}{" + SIZE + "+}").expect_literal(mail(1).size());
    only.expect("").reply("A0004 NO [LIMIT] too many at once");
    careful_stored(only, 1);
    careful_refused(only);
    careful_stored(only, 2).wait_close();
    cases.push_back({"a NO to a batch, then a BAD to one of its messages", host1_script(2), {only}, {},
                     {refused_error(2)}, 2});
  }
  {
    // The flag update sent again on the new connection meets a keyword
    // host 2 cannot keep: it goes once more with the system flags alone.
    Script first = host2_holding({2});
    unasked(unasked(first)).reply("A0005 OK [APPENDUID 9 2] done")
        .expect("A0007 UID STORE 1 FLAGS.SILENT (\\Seen kw2)")
        .reply("A0006 " + REFUSAL)
        .wait_close();
    Script again = host2_again("LITERAL+", 2, "");
    again.on("{tag} UID STORE 1 FLAGS.SILENT (\\Seen kw2)", {"{tag} NO [CANNOT] Keyword length too long"});
    again.on("{tag} UID STORE 1 FLAGS.SILENT (\\Seen)", {"{tag} OK done"});
    careful_stored(again, 3).wait_close();
    const std::string facts = facts_line(1, 1, 1) + facts_line(2, 2, 2, "\\Seen kw2") + facts_line(3, 3, 3);
    SyncOptions resync;
    resync.resyncflags = true;
    cases.push_back({"a flag update in flight, its keyword refused on the new connection",
                     host1_script(0, facts, {{1, 3}}),
                     {first, again},
                     resync,
                     {},
                     2,
                     std::chrono::seconds(5),
                     {keyword_left_out(2, "kw2")}});
  }
  {
    // Message 2 is stored while message 1's keyword refusal waits for the
    // answers in flight, then the BAD to 3 closes the connection, and the
    // new login is cut: 2 is a copy, 1 and 3 are not copied.
    Script first = host2_first("LITERAL+");
    three_unasked(first)
        .reply("A0004 NO [CANNOT] Keyword length too long")
        .reply("A0005 OK [APPENDUID 9 1] done")
        .reply("A0006 " + REFUSAL)
        .wait_close();
    Script again;
    again.greet("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+] fake server ready")
        .expect("{tag} LOGIN alice {*}")
        .drop();
    const std::string facts = facts_line(1, 1, 1, "\\Seen kw1") + facts_line(2, 2, 2) + facts_line(3, 3, 3);
    cases.push_back({"a copy answered before the refusal, the new login cut",
                     host1_script(0, facts),
                     {first, again},
                     {},
                     {"Host2: connection lost (" + CLOSED_BY + ") and not opened again; folder [INBOX] ended with 2 "
                      "messages not copied"},
                     1,
                     std::chrono::seconds(5),
                     {},
                     {"msg INBOX/2 {" + SIZE + "}\t to INBOX/1"}});
  }
  {
    // The new login is cut: the folder ends, the run goes on.
    Script first = host2_first("LITERAL+");
    three_unasked(first).reply("A0004 " + REFUSAL).wait_close();
    Script again;
    again.greet("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN LITERAL+] fake server ready")
        .expect("{tag} LOGIN alice {*}")
        .drop();
    cases.push_back({"the login on the new connection cut", host1_script(0), {first, again}, {},
                     {"Host2: connection lost (APPEND command error: " + REFUSAL +
                      " (refused after the message had gone out; connection closed)) and not opened again; folder "
                      "[INBOX] ended with 3 messages not copied"},
                     0});
  }
  check_passes(cases);
}

}  // namespace
}  // namespace tidewell
