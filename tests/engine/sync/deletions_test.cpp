// test-label: imap
// The clean-ups after a folder pass against scripted servers: a read that
// failed never leads to a deletion, an honest empty answer does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/fake_imap_server.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::Script;

// A connection logged in with INBOX selected, then `more`, then silence:
// any further command is recorded and left unanswered.
struct Side {
  // The server member is declared before conn and built in the initializer list, so its port is
  // ready when the body fills in the connection settings.
  Side(const std::string& side, const std::function<void(Script&)>& more) : server(script(more)) {
    conn = std::make_unique<ImapConnection>(ConnectionSettings{
        .host = "127.0.0.1", .port = server.port(), .user = "alice", .password = "pw", .timeout = 5.0, .side = side});
    // Logging in and selecting INBOX here answers the first two scripted exchanges, so the run
    // receives a connection that already has a folder selected.
    conn->imap = ImapClient::connect("127.0.0.1", server.port(), 5s);
    conn->imap->login("alice", "pw");
    conn->imap->select("\"INBOX\"");
  }
  // Steps go in call order: greeting, the LOGIN and SELECT answers, the case's additions, then a
  // wait for the client to close. A case's own exchanges therefore always follow the selection.
  static Script script(const std::function<void(Script&)>& more) {
    Script s;
    s.greet()
        .on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"})
        .on("{tag} SELECT \"INBOX\"", {"* 3 EXISTS", "{tag} OK [READ-WRITE] selected"});
    more(s);
    s.wait_close();
    return s;
  }
  // Commands sent after the selection.
  std::vector<std::string> after_select() const {
    // The first two recorded commands are the constructor's LOGIN and SELECT; min keeps the start
    // inside the vector, so fewer than two records give an empty result instead of running past
    // the end.
    std::vector<std::string> got = server.received();
    return std::vector<std::string>(got.begin() + std::min<std::size_t>(2, got.size()), got.end());
  }
  FakeImapServer server;
  std::unique_ptr<ImapConnection> conn;
};

// Substring search over command or log lines; an empty list gives false, so a must-appear check
// fails when nothing was sent or logged.
bool sent(const std::vector<std::string>& lines, const std::string& piece) {
  for (const auto& l : lines)
    if (l.find(piece) != std::string::npos) return true;
  return false;
}

// Each row sets the two options and the pass's host-1 facts, adds exchanges to either host, and
// names command fragments that must or must not reach a host after the selection. A refused
// search, a pass that already had a failed host-1 read, or a refused header fetch must leave host
// 2 untouched. An empty answer that succeeded leads to DELETE, or to STORE and EXPUNGE.
TEST(EndFolderDeletions, NothingIsDeletedOnAFailedRead) {
  auto none = [](Script&) {};
  struct Case {
    const char* name;
    bool delete2, delete1emptyfolders, h1_read_failed;
    std::vector<std::string> h1_uids;
    std::function<void(Script&)> host1, host2;
    // Fragments are matched as substrings, so "STORE" covers any flag change and "STORE 7" covers
    // one on UID 7.
    std::vector<std::string> host1_must_not, host2_must_not, host2_must;
    // An empty string skips the log check.
    std::string line;  // a log line that must appear
  } cases[] = {
      {"emptied-folder check: search refused",
       false, true, false, {},
       [](Script& s) { s.on("{tag} UID SEARCH ALL", {"{tag} NO [SERVERBUG] search failed"}); },
       none, {"DELETE"}, {}, {},
       "Host1: not deleting folder [Old] (--delete1emptyfolders): its messages could not be searched"},
      {"emptied-folder check: messages left",
       false, true, false, {},
       [](Script& s) { s.on("{tag} UID SEARCH ALL", {"* SEARCH 5", "{tag} OK done"}); },
       none, {"DELETE"}, {}, {}, ""},
      {"emptied-folder check: really empty",
       false, true, false, {},
       [](Script& s) {
         // An untagged SEARCH with no UIDs, then OK, is an empty answer that succeeded, so DELETE
         // follows; in the row above, SEARCH lists UID 5 and DELETE must not be sent.
         s.on("{tag} UID SEARCH ALL", {"* SEARCH", "{tag} OK done"}).on("{tag} DELETE \"Old\"", {"{tag} OK gone"});
       },
       none, {}, {}, {}, "Host1: deleted empty folder [Old]"},
      {"emptied-folder check: DELETE refused",
       false, true, false, {},
       [](Script& s) {
         s.on("{tag} UID SEARCH ALL", {"* SEARCH", "{tag} OK done"})
             .on("{tag} DELETE \"Old\"", {"{tag} NO [CANNOT] not now"});
       },
       none, {}, {}, {}, "Host1: could not delete folder [Old]: [CANNOT] not now"},
      {"delete2: the pass had a failed host-1 read",
       true, false, true, {"1", "2"}, none, none, {"FETCH"}, {"STORE", "EXPUNGE"}, {},
       "Host2: not deleting any message of folder [Old] (--delete2): a host1 message of the folder could not be read"},
      {"delete2: host-1 header fetch refused",
       true, false, false, {"1", "2"},
       [](Script& s) { s.on("{tag} UID FETCH 1 {*}", {"{tag} NO [UNAVAILABLE] try later"}); },
       none, {}, {"STORE", "EXPUNGE"}, {},
       "Host2: not deleting any message of folder [Old] (--delete2): host1 msg Old/1 could not be read"},
      {"delete2: host 1 honestly empty",
       true, false, false, {}, none,
       [](Script& s) {
         // With no host-1 UIDs and no failed read, the host-2 message the pass maps to UID 7 is
         // flagged \Deleted and expunged; this is the only row with commands that host 2 must
         // receive.
         s.on("{tag} UID STORE 7 +FLAGS.SILENT (\\Deleted)", {"{tag} OK stored"})
             .on("{tag} EXPUNGE", {"* 1 EXPUNGE", "{tag} OK expunged"});
       },
       {}, {}, {"STORE 7", "EXPUNGE"}, "Host2: msg Old/7 marked \\Deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    // The logger is shared: it is reset and given a capture for this row, then reset again at the
    // end. Without that second reset the lambda, which refers to the local vector, would stay
    // registered after the vector is gone.
    logger().reset();
    logger().set_level(LogLevel::Info);
    logger().add_output([&lines](std::string_view l) { lines.emplace_back(l); });

    SyncOptions o;
    o.delete2 = c.delete2;
    o.delete1emptyfolders = c.delete1emptyfolders;
    Side h1("Host1", c.host1), h2("Host2", c.host2);
    Tidewell tw(o);
    tw.conn1 = std::move(h1.conn);
    tw.conn2 = std::move(h2.conn);

    // The pass names one host-2 message: a fingerprint string mapped to UID 7 and listed in
    // h2_hash_order.
    FolderPass pass;
    pass.h1_uids = c.h1_uids;
    pass.use_hdrs = {"MESSAGE-ID", "RECEIVED"};
    pass.h2_hash = {{"0123456789abcdef0123456789abcdef", "7"}};
    pass.h2_hash_order = {"0123456789abcdef0123456789abcdef"};
    pass.h1_read_failed = c.h1_read_failed;
    tw._end_folder_deletions("Old", "Old", pass);

    // Each script ends waiting for the client to close, so both clients are destroyed before
    // wait() is called; each Side still owns its server after its connection was moved into the
    // run.
    tw.conn1->imap.reset();
    tw.conn2->imap.reset();
    for (Side* s : {&h1, &h2}) {
      EXPECT_TRUE(s->server.wait());
      EXPECT_EQ(s->server.failures(), std::vector<std::string>{});
    }
    for (const auto& p : c.host1_must_not) EXPECT_FALSE(sent(h1.after_select(), p)) << p;
    for (const auto& p : c.host2_must_not) EXPECT_FALSE(sent(h2.after_select(), p)) << p;
    for (const auto& p : c.host2_must) EXPECT_TRUE(sent(h2.after_select(), p)) << p;
    if (!c.line.empty()) {
      EXPECT_TRUE(sent(lines, c.line)) << ::testing::PrintToString(lines);
    }
    logger().reset();
  }
}

// Host 2's connection lost in the middle of the delete2 step: the deletions
// are finished on a new connection when the messages can be told again by
// their identity, and otherwise the folder gets a counted error. Never a
// silent success with the messages left flagged.
TEST(EndFolderDeletions, LostConnectionFinishesTheDeletionsOrCountsThem) {
  // The two header blocks differ only in Message-ID, so at the same size their fingerprints
  // differ; "other" is what the reconnected server shows as UID 7 in one row.
  const std::string header = "Message-ID: <gone@x>\r\n\r\n";
  const std::string other = "Message-ID: <other@x>\r\n\r\n";
  // The header block is sent as an IMAP literal whose count is hdr.size(): 12 for "Message-ID: ",
  // 8 for "<gone@x>" and 4 for the two CRLFs give {24}. RFC822.SIZE 300 is the size the pass's
  // fingerprint uses below.
  auto facts = [](const std::string& hdr) {
    return std::vector<std::string>{"* 2 FETCH (UID 7 RFC822.SIZE 300 BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {" +
                                        std::to_string(hdr.size()) + "}\r\n" + hdr + ")",
                                    "{tag} OK done"};
  };
  auto again = [](Script& s) {
    s.greet().on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"}).on("{tag} SELECT \"Old\"", {"{tag} OK selected"});
  };
  const std::string store = "{tag} UID STORE 7 +FLAGS.SILENT (\\Deleted)";
  const std::string finished = "Host2: deletions in folder [Old] finished on a new connection";
  // The new connection finds message 7 still there and deletes it.
  auto redone = [&](Script& s) {
    again(s);
    s.on("{tag} UID SEARCH ALL", {"* SEARCH 3 7", "{tag} OK done"})
        .on("{tag} UID FETCH 7 {*}", facts(header))
        .on(store, {"{tag} OK stored"})
        .on("{tag} EXPUNGE", {"* 2 EXPUNGE", "{tag} OK expunged"})
        .wait_close();
  };
  struct Case {
    const char* name;
    std::function<void(Script&)> first;   // after the selection
    std::function<void(Script&)> second;  // a connection opened again; none when unset
    std::vector<std::string> errors;
    std::string line;  // a log line that must appear
  } cases[] = {
      {"cut before the STORE's answer", [&](Script& s) { s.expect(store).drop(); },
       redone,
       {}, finished},
      {"cut inside the STORE's answer", [&](Script& s) { s.expect(store).send("{tag} OK st").drop(); },
       redone,
       {}, finished},
      {"cut inside the EXPUNGE's answer",
       [&](Script& s) { s.on(store, {"{tag} OK stored"}).expect("{tag} EXPUNGE").send("* 2 EXPU").drop(); },
       [&](Script& s) {
         // The EXPUNGE had been sent before the cut and SEARCH no longer lists UID 7, so only a
         // closing EXPUNGE is scripted, with no FETCH or STORE.
         again(s);
         s.on("{tag} UID SEARCH ALL", {"* SEARCH 3", "{tag} OK done"})
             .on("{tag} EXPUNGE", {"{tag} OK expunged"})
             .wait_close();
       },
       {}, finished},
      {"the UID names another message on the new connection", [&](Script& s) { s.expect(store).drop(); },
       [&](Script& s) {
         // UID 7 is still listed but carries the other header, so its fingerprint no longer
         // matches; no STORE is scripted and the row expects a counted error.
         again(s);
         s.on("{tag} UID SEARCH ALL", {"* SEARCH 7", "{tag} OK done"})
             .on("{tag} UID FETCH 7 {*}", facts(other))
             .on("{tag} EXPUNGE", {"{tag} OK expunged"})
             .wait_close();
       },
       {"Host2: deletions in folder [Old] not finished (--delete2): msg Old/7 could not be read again as the "
        "message to delete"},
       ""},
      {"no new connection", [&](Script& s) { s.expect(store).drop(); }, [](Script& s) { s.drop(); },
       {"Host2: deletions in folder [Old] not finished (--delete2): connection lost (socket error: EOF) and the "
        "folder not selected again"},
       ""},
      {"the server refuses the STORE",
       [&](Script& s) {
         // A NO is an answer, not a lost connection: no second script is given, and the refusal is
         // counted although the EXPUNGE succeeds.
         s.on(store, {"{tag} NO [CANNOT] read-only"}).on("{tag} EXPUNGE", {"{tag} OK expunged"}).wait_close();
       },
       nullptr, {"Host2: deletions in folder [Old] not finished (--delete2): the server refused to flag or expunge them"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    logger().reset();
    logger().set_level(LogLevel::Info);
    logger().add_output([&lines](std::string_view l) { lines.emplace_back(l); });

    // The first script serves the original connection, selected on INBOX; the second, added only
    // when the row has one, serves the connection opened again. The first has no closing wait of
    // its own, so each row's first function ends it with drop or wait_close.
    std::vector<Script> scripts(1);
    scripts[0].greet()
        .on("{tag} LOGIN alice \"pw\"", {"{tag} OK logged in"})
        .on("{tag} SELECT \"INBOX\"", {"{tag} OK [READ-WRITE] selected"});
    c.first(scripts[0]);
    if (c.second) {
      scripts.emplace_back();
      c.second(scripts.back());
    }
    FakeImapServer server2(std::move(scripts));
    Side h1("Host1", [](Script&) {});
    SyncOptions o;
    o.delete2 = true;
    Tidewell tw(o);
    tw.conn1 = std::move(h1.conn);
    // Built by hand instead of with Side, because this server takes several scripts.
    tw.conn2 = std::make_unique<ImapConnection>(ConnectionSettings{.host = "127.0.0.1",
                                                                   .port = server2.port(),
                                                                   .user = "alice",
                                                                   .password = "pw",
                                                                   .timeout = 5.0,
                                                                   .side = "Host2"});
    tw.conn2->imap = ImapClient::connect("127.0.0.1", server2.port(), 5s);
    tw.conn2->imap->login("alice", "pw");
    tw.conn2->imap->select("\"INBOX\"");

    FolderPass pass;
    pass.use_hdrs = {"MESSAGE-ID", "RECEIVED"};
    // The pass's only host-2 entry uses the run's own fingerprint of the header text and of size
    // 300, both as facts() reports them. On the new connection "gone" therefore matches and
    // "other" does not.
    const std::string fp = tw.message_fingerprint(ImapConnection::_parse_headers(header), 300);
    pass.h2_hash = {{fp, "7"}};
    pass.h2_hash_order = {fp};
    pass.h1_identities_known = true;  // host 1 holds no message
    tw._end_folder_deletions("Old", "Old", pass);

    tw.conn1->imap.reset();
    tw.conn2->imap.reset();
    // Only host 2's server is checked, including in rows whose first connection was cut.
    EXPECT_TRUE(server2.wait());
    EXPECT_EQ(server2.failures(), std::vector<std::string>{});
    EXPECT_EQ(tw.errors_log, c.errors) << ::testing::PrintToString(lines);
    if (!c.line.empty()) {
      EXPECT_TRUE(sent(lines, c.line)) << ::testing::PrintToString(lines);
    }
    logger().reset();
  }
}

// The host-1 messages copied in the pass (--delete1 --expunge1): a flag or
// expunge that was not done is a counted error, never a silent success.
TEST(EndFolderDeletions, Delete1NotDoneIsCounted) {
  const std::string store = "{tag} UID STORE 5 +FLAGS.SILENT (\\Deleted)";
  struct Case {
    const char* name;
    std::function<void(Script&)> host1;
    std::vector<std::string> errors;
  } cases[] = {
      {"done",
       [&](Script& s) { s.on(store, {"{tag} OK stored"}).on("{tag} EXPUNGE", {"* 1 EXPUNGE", "{tag} OK expunged"}); },
       {}},
      {"STORE refused",
       [&](Script& s) { s.on(store, {"{tag} NO [CANNOT] read-only"}).on("{tag} EXPUNGE", {"{tag} OK expunged"}); },
       {"Host1: deletions in folder [Old] not finished (--delete1): the server refused to flag or expunge them"}},
      {"cut inside the EXPUNGE's answer",
       [&](Script& s) { s.on(store, {"{tag} OK stored"}).expect("{tag} EXPUNGE").send("* 1 EXP").drop(); },
       {"Host1: deletions in folder [Old] not finished (--delete1): connection lost (socket error: EOF)"}},
  };
  // Only the counted errors are compared: empty when STORE and EXPUNGE were both answered OK.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger().reset();
    SyncOptions o;
    o.delete1 = true;
    o.expunge1 = true;
    Side h1("Host1", c.host1), h2("Host2", [](Script&) {});
    Tidewell tw(o);
    tw.conn1 = std::move(h1.conn);
    tw.conn2 = std::move(h2.conn);
    FolderPass pass;
    // UID 5 is paired with a fingerprint string; in the STORE-refused row the error is counted
    // although the later EXPUNGE is answered OK.
    pass.h1_msgs_to_delete = {{"5", "fp5"}};
    tw._end_folder_deletions("Old", "Old", pass);
    tw.conn1->imap.reset();
    tw.conn2->imap.reset();
    for (Side* s : {&h1, &h2}) {
      EXPECT_TRUE(s->server.wait());
      EXPECT_EQ(s->server.failures(), std::vector<std::string>{});
    }
    EXPECT_EQ(tw.errors_log, c.errors);
    logger().reset();
  }
}

// Folders a server refuses to delete: children go before their parent, a
// refusal is a counted error with the server's words, and only a folder
// that is really gone loses its subscription.
TEST(DeleteFoldersIn2, ChildrenFirstAndRefusalsCounted) {
  // PREAUTH means no LOGIN. DELETE of Parent.child is scripted before Parent although the list
  // given below names Parent first, and UNSUBSCRIBE follows only deletions answered OK. No command
  // is scripted for Kids.kept, whose name holds the delete2foldersbutnot value "kept".
  Script s;
  s.greet("* PREAUTH fake server ready")
      .on("{tag} DELETE \"Parent.child\"", {"{tag} OK gone"})
      .on("{tag} UNSUBSCRIBE \"Parent.child\"", {"{tag} OK done"})
      .on("{tag} DELETE \"Parent\"", {"{tag} OK gone"})
      .on("{tag} UNSUBSCRIBE \"Parent\"", {"{tag} OK done"})
      .on("{tag} DELETE \"Trash\"", {"{tag} NO [CANNOT] special-use folder"})
      .on("{tag} DELETE \"Kids\"", {"{tag} NO [HASCHILDREN] has children"})
      .wait_close();
  FakeImapServer server(std::move(s));
  Tidewell tw{SyncOptions{}};
  tw.h2_sep = ".";
  tw.args.delete2foldersbutnot = "kept";
  tw.conn2 = std::make_unique<ImapConnection>(ConnectionSettings{
      .host = "127.0.0.1", .port = server.port(), .user = "alice", .password = "pw", .timeout = 5.0, .side = "Host2"});
  tw.conn2->imap = ImapClient::connect("127.0.0.1", server.port(), 5s);
  tw._delete_folders_in_2({"Parent", "Parent.child", "Trash", "Kids", "Kids.kept"});
  tw.conn2->imap.reset();
  EXPECT_TRUE(server.wait());
  EXPECT_EQ(server.failures(), std::vector<std::string>{});
  // Two deletions are counted, Parent.child and Parent; the two refusals become errors carrying
  // the server's status and text.
  EXPECT_EQ(tw.counters.deleted_folders_h2, 2);
  EXPECT_EQ(tw.errors_log, (std::vector<std::string>{
                               "Host2: could not delete folder [Trash]: NO [CANNOT] special-use folder",
                               "Host2: could not delete folder [Kids]: NO [HASCHILDREN] has children"}));
  EXPECT_FALSE(sent(server.received(), "UNSUBSCRIBE \"Trash\""));
  EXPECT_FALSE(sent(server.received(), "UNSUBSCRIBE \"Kids\""));
}

}  // namespace
}  // namespace tidewell
