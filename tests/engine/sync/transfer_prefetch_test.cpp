// Bodies of the messages to copy fetched ahead in batches, against scripted
// servers: which UID FETCH commands host 1 gets, that each copy carries the
// bytes of its own message, and that a message a batch answer lacks still
// goes through its own fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/fake_imap_server.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::LogCapture;
using testing::Script;

// Every facts answer carries this same internal date, so no message differs from another by date.
const std::string IDATE = "14-Mar-2026 09:05:07 +0000";
// The header section the facts answer sends each message's identity headers under; only the
// Message-ID line is ever put in it.
const std::string FIELDS = "BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)]";

// The same line opens the full message and fills the header literal of its facts answer, so the
// identity taken from the facts matches the bytes later copied.
std::string header_of(int uid) { return "Message-ID: <m" + std::to_string(uid) + "@example.org>\r\n"; }

// Message `uid`, at least `size` bytes long.
std::string message_of(int uid, std::size_t size) {
  // Header, subject and the blank line that ends the header section come first; the UID in both
  // keeps even equal-sized messages apart.
  std::string m = header_of(uid) + "Subject: message " + std::to_string(uid) + "\r\n\r\n";
  // Each body line is 998 fill characters plus CRLF, 1000 bytes. The fill letter follows the UID
  // (UID 1 gives 'b', UID 26 gives 'a'), so a copy carrying another message's body shows up.
  const std::string line = std::string(998, static_cast<char>('a' + uid % 26)) + "\r\n";
  while (m.size() + line.size() <= size) m += line;
  // Whole 1000-byte lines are added while the total stays within `size`, then a trailer naming the
  // UID. For (1 << 20) + 2000 that is about 52 header bytes, 1050 lines and 10 trailer bytes:
  // 1050062, over 1 MiB.
  return m + "end of " + std::to_string(uid) + "\r\n";
}

// "* n FETCH (...)" with the facts the message loop asks for.
std::string facts_response(int uid, const std::string& msg) {
  // The header literal ends with an extra CRLF, the blank line closing the header section, and its
  // length is counted from this string.
  const std::string h = header_of(uid) + "\r\n";
  // The sequence number is written equal to the UID, which holds because every script numbers its
  // UIDs from 1 without gaps.
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
         std::to_string(msg.size()) + " " + FIELDS + " {" + std::to_string(h.size()) + "}\r\n" + h +
         " FLAGS () INTERNALDATE \"" + IDATE + "\")\r\n";
}

// The form a body fetch answers in: the whole message as one BODY[] literal whose length is the
// message's size.
std::string body_response(int uid, const std::string& msg) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
         std::to_string(msg.size()) + "}\r\n" + msg + ")\r\n";
}

// Space-separated UIDs for a SEARCH answer; an empty list gives an empty string, so the answer
// lists nothing.
std::string uid_list(const std::vector<int>& uids) {
  std::string out;
  for (int u : uids) out += (out.empty() ? "" : " ") + std::to_string(u);
  return out;
}

// One body fetch host 1 should get: the UID set, and the UIDs it answers
// with their bodies (the others are left out).
struct BodyFetch {
  // The UID set as the client must write it, ranges joined with ':' and pieces with ',', e.g.
  // "1:2,4" when UID 3 is left out.
  std::string set;
  std::vector<int> answered;
  // True: host 1 answers NO, and none of the UIDs in `set` gets a body from this fetch.
  bool refused = false;
};

// One scripted folder pass. `fetches` is the exact sequence of body fetches host 1 must get after
// its facts fetch, and `copied` the UIDs host 2 must receive in APPENDs.
struct Case {
  const char* name;
  int count;                            // host-1 UIDs 1..count
  std::map<int, std::size_t> sizes;     // UID -> size, others small
  std::set<int> on_host2;               // already copied
  std::function<void(SyncOptions&)> options;
  std::vector<BodyFetch> fetches;       // in order
  std::vector<int> copied;              // in order
  std::vector<std::string> errors;
};

TEST(SyncFolderPrefetch, BodiesFetchedInBatches) {
  std::vector<int> all10, all70, all_but_4;
  for (int i = 1; i <= 70; ++i) all70.push_back(i);
  for (int i = 1; i <= 10; ++i) all10.push_back(i);
  for (int i = 1; i <= 10; ++i)
    if (i != 4) all_but_4.push_back(i);
  // Split at the 64-message limit: the first batch is UIDs 1 to 64, the second 65 to 70.
  std::vector<int> first64(all70.begin(), all70.begin() + 64), last6(all70.begin() + 64, all70.end());
  // Each message comes to about 999,062 bytes. Eight make 7,992,496, under 8,388,608 (8 MiB); nine
  // make 8,991,558, over it. So the batch closes after UID 8.
  std::map<int, std::size_t> near_mib;  // eight fit in 8 MiB, nine do not
  for (int i = 1; i <= 10; ++i) near_mib[i] = 1000000;
  auto no_options = [](SyncOptions&) {};

  // Each entry gives, in order: name, count, sizes, UIDs on host 2, options, body fetches, copied
  // UIDs and the expected error lines.
  const std::vector<Case> cases = {
      {"ten small messages: one batch; one left out is fetched alone", 10, {}, {}, no_options,
       {{"1:10", all_but_4}, {"4", {4}}}, all10, {}},
      {"left out and its own fetch fails: the usual error", 3, {}, {}, no_options,
       {{"1:3", {1, 3}}, {"2", {}}}, {1, 3}, {"- msg INBOX/2 could not be fetched: the answer held no message"}},
      {"a refused batch leaves each message to its own fetch", 3, {}, {}, no_options,
       {{"1:3", {}, true}, {"1", {1}}, {"2", {2}}, {"3", {3}}}, {1, 2, 3}, {}},
      {"a message over 1 MiB keeps its own fetch", 4, {{3, (1 << 20) + 2000}}, {}, no_options,
       {{"1:2,4", {1, 2, 4}}, {"3", {3}}}, {1, 2, 3, 4}, {}},
      {"messages present on host 2 are not fetched", 6, {}, {2, 3}, no_options,
       {{"1,4:6", {1, 4, 5, 6}}}, {1, 4, 5, 6}, {}},
      {"messages left out by maxsize are not fetched", 4, {{2, 5000}}, {},
       [](SyncOptions& o) { o.maxsize = 4000; }, {{"1,3:4", {1, 3, 4}}}, {1, 3, 4}, {}},
      {"at most 64 messages a batch", 70, {}, {}, no_options, {{"1:64", first64}, {"65:70", last6}}, all70, {}},
      {"at most 8 MiB a batch", 10, near_mib, {}, no_options,
       {{"1:8", {1, 2, 3, 4, 5, 6, 7, 8}}, {"9:10", {9, 10}}}, all10, {}},
      {"a single message to copy: its own fetch", 3, {}, {1, 3}, no_options, {{"2", {2}}}, {2}, {}},
      {"dry run: no body fetched", 3, {}, {}, [](SyncOptions& o) { o.dry = true; }, {}, {}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<int, std::string> msgs;
    std::vector<int> uids;
    // Messages whose UID has no entry in `sizes` are built for 100 bytes, well under every batch
    // limit.
    for (int i = 1; i <= c.count; ++i) {
      auto size = c.sizes.find(i);
      msgs[i] = message_of(i, size == c.sizes.end() ? 100 : size->second);
      uids.push_back(i);
    }

    Script h1;
    h1.greet("* PREAUTH fake server ready").on("{tag} SELECT \"INBOX\"", {"{tag} OK [READ-WRITE] selected"});
    h1.on("{tag} UID SEARCH ALL", {"* SEARCH " + uid_list(uids), "{tag} OK done"});
    std::string facts;
    for (int i : uids) facts += facts_response(i, msgs[i]);
    // The facts fetch must cover the whole range 1:count. `{*}` takes the rest of the item list,
    // and the answer is the facts of every message at once.
    h1.expect("{tag} UID FETCH 1:" + std::to_string(c.count) + " (UID RFC822.SIZE BODY.PEEK[{*}").send(facts);
    h1.reply("{tag} OK done");
    // Body fetches are expected one after another in the listed order, so a missing, extra or
    // reordered fetch fails the script.
    for (const BodyFetch& f : c.fetches) {
      h1.expect("{tag} UID FETCH " + f.set + " (BODY.PEEK[])");
      // After a refusal nothing is sent; the next listed fetch is expected to be the single fetch
      // of a message from that batch.
      if (f.refused) {
        h1.reply("{tag} NO not now");
        continue;
      }
      // Another message's body and flag updates for the left-out ones must
      // never be taken for a copy.
      std::string answer = body_response(999, "not this one\r\n");
      for (int u : f.answered) answer += body_response(u, msgs[u]);
      for (int u : uids)
        if (std::find(f.answered.begin(), f.answered.end(), u) == f.answered.end())
          answer += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS (\\Seen))\r\n";
      h1.send(answer).reply("{tag} OK done");
    }
    // Host 1's script ends by waiting for the client to close the connection.
    h1.wait_close();

    Script h2;
    h2.greet("* PREAUTH fake server ready").on("{tag} SELECT \"INBOX\"", {"{tag} OK [READ-WRITE] selected"});
    // The set is ordered, so host 2's SEARCH lists its UIDs ascending.
    std::vector<int> present(c.on_host2.begin(), c.on_host2.end());
    h2.on("{tag} UID SEARCH ALL", {"* SEARCH " + uid_list(present), "{tag} OK done"});
    // Host 2 gets a facts fetch only when it holds messages; an empty SEARCH answer is followed
    // straight by the APPENDs.
    if (!present.empty()) {
      std::string facts2;
      for (int i : present) facts2 += facts_response(i, msgs[i]);
      h2.expect("{tag} UID FETCH {*}").send(facts2).reply("{tag} OK done");
    }
    // Each copy must be an APPEND answered with "+ go", so the client waits for the continuation
    // before sending. The literal must be exactly the message's size, and the OK hands back
    // APPENDUID 100 + UID.
    for (int u : c.copied)
      h2.on("{tag} APPEND \"INBOX\" {*}", {"+ go"})
          .expect_literal(msgs[u].size())
          .on("", {"{tag} OK [APPENDUID 1 " + std::to_string(100 + u) + "] done"});
    h2.wait_close();

    FakeImapServer host1(std::move(h1)), host2(std::move(h2));
    SyncOptions o;
    c.options(o);
    LogCapture log;
    Tidewell tw(o);
    // The clock stands still at 1.8e9 seconds and sleeping returns at once, so no throttle pause
    // slows the scripted exchange.
    tw.clock.now = [] { return 1.8e9; };
    tw.clock.sleep = [](double) {};
    // Two seconds into the transfer, so the rates in the copy lines divide by 2.
    tw.begin_transfer_time = 1.8e9 - 2;
    // The first connection made is labelled Host1, the second Host2.
    int n = 0;
    for (FakeImapServer* server : {&host1, &host2}) {
      auto conn = std::make_unique<ImapConnection>(ConnectionSettings{.host = "127.0.0.1",
                                                                      .port = server->port(),
                                                                      .user = "u",
                                                                      .password = "p",
                                                                      .timeout = 5.0,
                                                                      .side = n++ ? "Host2" : "Host1"});
      // The client is connected and selects INBOX here, before _sync_folder runs, so both scripts
      // see SELECT first.
      conn->imap = ImapClient::connect("127.0.0.1", server->port(), 5s);
      conn->imap->select("\"INBOX\"");
      (server == &host1 ? tw.conn1 : tw.conn2) = std::move(conn);
    }
    tw._sync_folder("INBOX", "INBOX");
    // Dropping the clients closes their connections. This lets the scripts' wait_close end before
    // host1.wait() and host2.wait() are called.
    tw.conn1->imap.reset();
    tw.conn2->imap.reset();
    EXPECT_TRUE(host1.wait());
    EXPECT_TRUE(host2.wait());
    // Any command that did not match the script, in content or order, is listed here.
    EXPECT_EQ(host1.failures(), std::vector<std::string>{});
    EXPECT_EQ(host2.failures(), std::vector<std::string>{});

    EXPECT_EQ(tw.counters.nb_msg_transferred, static_cast<int64_t>(c.copied.size()));
    EXPECT_EQ(tw.errors_log, c.errors);
    // Each literal host 2 got is its message, byte for byte, in loop order.
    std::vector<std::string> appended;
    const std::vector<std::string> sent = host2.received();
    for (std::size_t i = 0; i + 1 < sent.size(); ++i)
      if (sent[i].compare(sent[i].find(' ') + 1, 7, "APPEND ") == 0) appended.push_back(sent[i + 1]);
    ASSERT_EQ(appended.size(), c.copied.size());
    for (std::size_t i = 0; i < c.copied.size(); ++i)
      EXPECT_TRUE(appended[i] == msgs[c.copied[i]]) << "copy " << i << " is not message " << c.copied[i];
    // Each copy must print its line, starting with UID and size in braces followed by a tab.
    for (int u : c.copied)
      EXPECT_TRUE(log.has_prefix("msg INBOX/" + std::to_string(u) + " {" + std::to_string(msgs[u].size()) + "}\t"))
          << u << "\n" << ::testing::PrintToString(log.lines);
  }
}

}  // namespace
}  // namespace tidewell
