// test-label: imap
// The folder phase against scripted servers: the quota line and its error,
// the subscriptions read from host 1, and the ways a lost or refused re-login
// during a folder creation ends the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/run/text.hpp"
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

// Host 2 logged in; the CREATE of "A" loses the connection, so the folder
// creation reconnects; `relogin` scripts the second connection.
Script dropped_create() {
  // LIST for "A" answers OK with no folder line, so creation is expected to go on to CREATE;
  // expect() takes that CREATE without any reply, and drop() then ends the connection.
  Script s;
  s.greet()
      .on("{tag} LOGIN bob \"pw\"", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" \"A\"", {"{tag} OK done"})
      .expect("{tag} CREATE \"A\"")
      .drop();
  return s;
}

// The host-2 connection is built by hand: its settings carry the timeout under test, while the
// client is opened with a fixed 5000 ms connect timeout and logged in before the creation runs.
// Only a RunExit yields a status; -1 means the creation returned without ending the run, which
// matches no status the tests expect.
int run_creation(FakeImapServer& server, double timeout, Tidewell& tw) {
  tw.conn2 = std::make_unique<ImapConnection>(ConnectionSettings{.host = "127.0.0.1",
                                                                 .port = server.port(),
                                                                 .user = "bob",
                                                                 .password = "pw",
                                                                 .timeout = timeout,
                                                                 .side = "Host2"});
  // This connect and login consume the server's first script; the reconnect inside the creation
  // meets the second.
  tw.conn2->imap = ImapClient::connect("127.0.0.1", server.port(), std::chrono::milliseconds(5000));
  tw.conn2->imap->login("bob", "pw");
  try {
    tw._create_host2_folder("A");
  } catch (const RunExit& e) {
    return e.status;
  }
  return -1;
}

// Host 1 lists INBOX, Sent, Trash and a name that is not valid UTF-8, then
// answers the LSUB forms with `lsub` (pattern -> reply lines) in order.
Script listing_host1(const std::vector<std::pair<std::string, std::vector<std::string>>>& lsub) {
  // LIST * names four folders while LIST % names only INBOX. Each lsub entry pairs a pattern as
  // sent on the wire with its reply lines, scripted in the order given, before LOGOUT.
  Script s;
  s.greet("* PREAUTH fake server ready")
      .on("{tag} LIST \"\" *", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Sent", "* LIST () \"/\" \"Caf\xe9\"",
                                "* LIST () \"/\" Trash", "{tag} OK done"})
      .on("{tag} LIST \"\" %", {"* LIST () \"/\" INBOX", "{tag} OK done"});
  for (const auto& [pattern, lines] : lsub) s.on("{tag} LSUB \"\" " + pattern, lines);
  s.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
  return s;
}

// Host 2 lists only INBOX and answers GETQUOTAROOT with a root whose STORAGE holds `storage`, used
// then limit.
Script quota_host2(const std::string& storage) {
  Script s;
  s.greet("* PREAUTH fake server ready")
      .on("{tag} LIST \"\" *", {"* LIST () \"/\" INBOX", "{tag} OK done"})
      .on("{tag} LIST \"\" %", {"* LIST () \"/\" INBOX", "{tag} OK done"})
      .on("{tag} GETQUOTAROOT {*}",
          {"* QUOTAROOT \"INBOX\" \"\"", "* QUOTA \"\" (STORAGE " + storage + ")", "{tag} OK done"})
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
  return s;
}

std::unique_ptr<ImapConnection> connected(FakeImapServer& server, const std::string& side) {
  return testing::preauth_conn(server, side, false);
}

// Runs the folder phase up to the end that --justfolders gives; the status.
int run_justfolders(Tidewell& tw, FakeImapServer& host1, FakeImapServer& host2) {
  // --justfolders ends the phase after listing, and with folder sizes off the scripts need answer
  // no SELECT or size query.
  tw.args.justfolders = true;
  tw.args.foldersizes = false;
  tw.args.foldersizesatend = false;
  tw.args.prefix1 = "";
  // Both prefixes are set empty so the scripted names carry no prefix on either side.
  tw.args.prefix2 = "";
  tw.conn1 = connected(host1, "Host1");
  tw.conn2 = connected(host2, "Host2");
  // -1 marks a phase that returned without a RunExit; every caller expects the --justfolders end
  // to raise one with EX_OK.
  try {
    tw._run_folder_phase();
  } catch (const RunExit& e) {
    return e.status;
  }
  return -1;
}

// Each figure is multiplied by 1024: "10 1000" gives 10240 / 1024000 bytes and 1.0%. The rows
// expect an error only above 90 %: 900 of 1000 is exactly 90 % and counts none, while 9004 of
// 10000 is 90.04 %, printed as 90.0% yet counted. A zero limit yields 102400.0%, the share 1024
// bytes over a single byte would give.
TEST(FolderPhase, QuotaLineAndItsError) {
  const std::string lsub_ok[] = {"* LSUB () \"/\" INBOX", "{tag} OK done"};
  // In the rows past 64 bits, 9007199254740992 is 2^53 and 18014398509481984 is 2^54 KiB, so the
  // share is 50.0%; one KiB short of 2^54 rounds to 100.0% and is counted. In the last row 45 KiB
  // is 46080 bytes, 0.0% of the capped limit.
  struct Case {
    const char* storage;  // used and limit, in KiB
    const char* line;
    const char* error;  // "" when none is counted
  } cases[] = {
      {"10 1000", "Host2: Quota 10240 / 1024000 bytes (1.0%)", ""},
      {"900 1000", "Host2: Quota 921600 / 1024000 bytes (90.0%)", ""},  // exactly 90 %: no error
      {"9004 10000", "Host2: Quota 9220096 / 10240000 bytes (90.0%)", "Host2: 90.0% full: it is time to find a bigger place!"},
      {"1 0", "Host2: Quota 1024 / 0 bytes (102400.0%)", "Host2: 102400.0% full: it is time to find a bigger place!"},
      // Both figures past 64 bits once in bytes: the share is the figures'.
      {"9007199254740992 18014398509481984",
       "Host2: Quota 9223372036854774784 / 9223372036854774784 bytes (50.0%)", ""},
      {"18014398509481983 18014398509481984",
       "Host2: Quota 9223372036854774784 / 9223372036854774784 bytes (100.0%)",
       "Host2: 100.0% full: it is time to find a bigger place!"},
      {"99999999999999999999999 100000000000000000000000",
       "Host2: Quota 9223372036854774784 / 9223372036854774784 bytes (100.0%)",
       "Host2: 100.0% full: it is time to find a bigger place!"},
      {"45 100000000000000000000000", "Host2: Quota 46080 / 9223372036854774784 bytes (0.0%)", ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own fake servers, log capture and run, so nothing logged or counted in
    // one case reaches the next.
    FakeImapServer host1(listing_host1({{"*", {lsub_ok[0], lsub_ok[1]}}}));
    FakeImapServer host2(quota_host2(c.storage));
    LogCapture log(LogLevel::Info);
    Tidewell tw{SyncOptions{}};
    // An early end keeps its own status whatever was counted before it.
    EXPECT_EQ(run_justfolders(tw, host1, host2), EX_OK) << c.storage;
    EXPECT_TRUE(log.has(c.line)) << c.storage << "\n" << ::testing::PrintToString(log.lines);
    // The first character of error tells the two cases apart: an empty string expects no counted
    // error at all.
    if (*c.error) {
      EXPECT_EQ(tw.errors_log, std::vector<std::string>{c.error}) << c.storage;
    } else {
      EXPECT_TRUE(tw.errors_log.empty()) << c.storage;
    }
    // wait() must report both sessions finished and failures() must be empty, so each server met
    // only what its script allowed.
    EXPECT_TRUE(host1.wait() && host2.wait());
    EXPECT_EQ(host1.failures(), std::vector<std::string>{});
    EXPECT_EQ(host2.failures(), std::vector<std::string>{});
  }
}

// Rows give the LSUB forms, with answers, in the order the run must send them. A form counts only
// when it answers OK with at least one LSUB line; otherwise the next is sent, and when all fail
// every LIST folder is taken as subscribed and a warning is logged. Without --subscribed the set
// is still read, but every listed folder is kept.
TEST(FolderPhase, SubscriptionsOfHost1) {
  const std::string cafe = "Caf\xef\xbf\xbd";  // as the listing decodes "Caf\xe9"
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> lsub;  // the forms the run must send
    bool subscribed;
    std::vector<std::string> kept;  // host-1 folders listed after "++++ Listing folders"
    std::vector<std::string> taken_as_subscribed;
    bool warned;
  } cases[] = {
      {"the first form that answers OK is the only one sent",
       {{"*", {"* LSUB () \"/\" Sent", "* LSUB (\\Noselect) \"/\" Gone", "{tag} OK done"}}},
       true, {"Sent"}, {"Gone", "Sent"}, false},
      {"refused forms are followed by the next, in order",
       {{"*", {"{tag} BAD no"}},
        {"\"*\"", {"{tag} NO not now"}},
        {"%", {"* LSUB () \"/\" \"Caf\xe9\"", "* LSUB () \"/\" Sent", "{tag} OK done"}}},
       true, {cafe, "Sent"}, {cafe, "Sent"}, false},
      {"every form refused: every listed folder counts as subscribed",
       {{"*", {"{tag} BAD no"}}, {"\"*\"", {"{tag} BAD no"}}, {"%", {"{tag} BAD no"}}},
       true, {cafe, "INBOX", "Sent", "Trash"}, {cafe, "INBOX", "Sent", "Trash"}, true},
      {"an OK answer without any line counts as a failed form",
       {{"*", {"{tag} OK done"}}, {"\"*\"", {"{tag} OK done"}}, {"%", {"{tag} OK done"}}},
       true, {cafe, "INBOX", "Sent", "Trash"}, {cafe, "INBOX", "Sent", "Trash"}, true},
      {"without --subscribed every folder is kept",
       {{"*", {"* LSUB () \"/\" Sent", "{tag} OK done"}}},
       false, {cafe, "INBOX", "Sent", "Trash"}, {"Sent"}, false},
  };
  for (const Case& c : cases) {
    FakeImapServer host1(listing_host1(c.lsub));
    FakeImapServer host2(quota_host2("1 1000"));
    LogCapture log(LogLevel::Info);
    Tidewell tw{SyncOptions{}};
    tw.args.subscribed = c.subscribed;
    EXPECT_EQ(run_justfolders(tw, host1, host2), EX_OK) << c.what;
    EXPECT_TRUE(host1.wait() && host2.wait()) << c.what;
    EXPECT_EQ(host1.failures(), std::vector<std::string>{}) << c.what;

    // Gone is answered by LSUB but absent from LIST, so it is taken as subscribed yet never kept;
    // the kept folders are the listed ones found subscribed. The expected lists are in byte order,
    // which the set's iteration order must match.
    EXPECT_EQ(std::vector<std::string>(tw.h1_subscribed.begin(), tw.h1_subscribed.end()), c.taken_as_subscribed)
        << c.what;
    EXPECT_EQ(log.has("Host1: LSUB failed for all patterns; treating all LIST folders as subscribed."), c.warned)
        << c.what;
    // The listing block is found by its header: two count lines follow, then one
    // two-space-indented line per kept folder, each passed through jux_utf8 as the log prints it.
    // The ASSERT_GE makes sure the header, both counts, every kept name and one more line exist
    // before they are read.
    auto at = std::find(log.lines.begin(), log.lines.end(), "++++ Listing folders");
    ASSERT_NE(at, log.lines.end()) << c.what;
    ASSERT_GE(log.lines.end() - at, static_cast<long>(c.kept.size()) + 4) << c.what;
    EXPECT_EQ(at[1], "Host1: found " + std::to_string(c.kept.size()) + " folders.") << c.what;
    // Host 2 lists only INBOX in every row, so its count is always 1.
    EXPECT_EQ(at[2], "Host2: found 1 folders.") << c.what;
    std::vector<std::string> listed;
    // rfind(..., 0) == 0 is a starts-with test; collection stops at the first line that is not
    // indented.
    for (auto it = at + 3; it != log.lines.end() && it->rfind("  ", 0) == 0; ++it) listed.push_back(*it);
    std::vector<std::string> expected;
    for (const auto& n : c.kept) expected.push_back("  " + jux_utf8(n));
    EXPECT_EQ(listed, expected) << c.what;
    EXPECT_TRUE(log.has("++++ " + std::to_string(c.kept.size()) + " folders to sync")) << c.what;
    EXPECT_TRUE(log.has("++++ End (--justfolders)")) << c.what;
  }
}

// A host-1 listing that fails in any way is a counted error with its reason
// and a run that stops with a non-zero status; never "found 0 folders".
TEST(FolderPhase, FailedHost1ListingIsCountedAndStopsTheRun) {
  // The last row sends a LIST line whose name alone is 16 MiB plus 10 bytes, which the test
  // expects the reader to refuse with a reason containing "longer than". The unreadable-answer row
  // scripts LIST * twice, each with a garbled line.
  struct Case {
    const char* what;
    Script host1;
    const char* reason;  // part of the counted error
  } cases[] = {
      {"connection closed after the login",
       std::move(Script().greet("* PREAUTH fake server ready").expect("{tag} LIST \"\" *").drop()), "EOF"},
      {"unreadable answer",
       std::move(Script()
                     .greet("* PREAUTH fake server ready")
                     .on("{tag} LIST \"\" *", {"* LIST () \"/\" INBOX", "* LIST garbage", "{tag} OK done"})
                     .on("{tag} LIST \"\" *", {"* LIST garbage", "{tag} OK done"})),
       "unreadable LIST answer"},
      {"answer under a wrong tag",
       std::move(Script().greet("* PREAUTH fake server ready").on("{tag} LIST \"\" *", {"* LIST () \"/\" INBOX", "X999 OK done"})),
       "protocol error"},
      {"line longer than the reader takes",
       std::move(Script()
                     .greet("* PREAUTH fake server ready")
                     .expect("{tag} LIST \"\" *")
                     .send("* LIST () \"/\" " + std::string((std::size_t{16} << 20) + 10, 'a') + "\r\n")),
       "longer than"},
  };
  for (Case& c : cases) {
    Script idle;
    idle.greet("* PREAUTH fake server ready").on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
    FakeImapServer host1(c.host1);
    FakeImapServer host2(idle);
    LogCapture log(LogLevel::Info);
    Tidewell tw{SyncOptions{}};
    tw.args.foldersizes = false;
    tw.args.foldersizesatend = false;
    tw.conn1 = connected(host1, "Host1");
    tw.conn1->timeout = 1.0;  // the fake takes no second connection: its attempt waits in vain
    tw.conn2 = connected(host2, "Host2");
    int status = -1;
    try {
      tw._run_folder_phase();
    } catch (const RunExit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, EXIT_WITH_ERRORS) << c.what;
    ASSERT_FALSE(tw.errors_log.empty()) << c.what;
    EXPECT_EQ(tw.errors_log[0].rfind("Host1: could not list folders: ", 0), 0u) << c.what << ": " << tw.errors_log[0];
    EXPECT_NE(tw.errors_log[0].find(c.reason), std::string::npos) << c.what << ": " << tw.errors_log[0];
    EXPECT_FALSE(log.has("Host1: found 0 folders.")) << c.what;
    // has_prefix matches only the start of the log line, since the line goes on with the reason.
    EXPECT_TRUE(log.has_prefix("Stopping before any folder is copied or deleted: Host1: could not list folders: "))
        << c.what << "\n" << ::testing::PrintToString(log.lines);
  }
}

// Host 1 holds no folder; host 2 lists one orphan of its own beside shared
// folders and another user's, all of which it would let us delete.
Script empty_host1() {
  // LIST * answers OK with no folder, so host 1 has none, yet LIST % and LSUB still name INBOX;
  // the separator is ".", as on host 2.
  Script s;
  s.greet("* PREAUTH fake server ready")
      .on("{tag} LIST \"\" *", {"{tag} OK done"})
      .on("{tag} LIST \"\" %", {"* LIST () \".\" INBOX", "{tag} OK done"})
      .on("{tag} LSUB \"\" *", {"* LSUB () \".\" INBOX", "{tag} OK done"})
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
  return s;
}

// LIST * is scripted twice with the same listing, around a refused GETQUOTAROOT; each folder in
// `deletes` adds one DELETE and one UNSUBSCRIBE step.
Script shared_host2(const std::vector<std::string>& namespace_answer, const std::vector<std::string>& deletes) {
  const std::vector<std::string> listing = {
      "* LIST () \".\" INBOX", "* LIST () \".\" INBOX.Mine", "* LIST () \".\" team", "* LIST () \".\" team.sub",
      "* LIST () \".\" user.carol.Project", "{tag} OK done"};
  Script s;
  s.greet("* PREAUTH fake server ready")
      .on("{tag} LIST \"\" *", listing)
      .on("{tag} LIST \"\" %", {"* LIST () \".\" INBOX", "{tag} OK done"})
      .on("{tag} GETQUOTAROOT {*}", {"{tag} NO no quota"})
      .on("{tag} LIST \"\" *", listing)
      .on("{tag} NAMESPACE", namespace_answer);
  for (const std::string& folder : deletes) {
    s.on("{tag} DELETE \"" + folder + "\"", {"{tag} OK deleted"});
    s.on("{tag} UNSUBSCRIBE \"" + folder + "\"", {"{tag} OK done"});
  }
  s.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
  return s;
}

// In the NAMESPACE answer the personal namespace is "INBOX.", the other users' "user." and the
// shared one "", so INBOX.Mine is the only personal folder that host 1 lacks; team, team.sub and
// user.carol.Project must stay. When NAMESPACE is refused the same single candidate is expected.
TEST(FolderPhase, Delete2foldersKeepsToThePersonalNamespace) {
  struct Case {
    const char* what;
    std::vector<std::string> namespace_answer;
    bool dry;
  } cases[] = {
      {"the server states its namespaces",
       {"* NAMESPACE ((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"\" \".\"))", "{tag} OK done"}, false},
      {"no NAMESPACE: the host-2 prefix stands for the personal namespace", {"{tag} BAD unknown command"}, false},
      {"a dry run names only the real candidates",
       {"* NAMESPACE ((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"\" \".\"))", "{tag} OK done"}, true},
  };
  for (const Case& c : cases) {
    FakeImapServer host1(empty_host1());
    // A dry run scripts no DELETE or UNSUBSCRIBE, yet the announcement is still expected and the
    // deletion counter stays 0.
    FakeImapServer host2(
        shared_host2(c.namespace_answer, c.dry ? std::vector<std::string>{} : std::vector<std::string>{"INBOX.Mine"}));
    LogCapture log(LogLevel::Info);
    Tidewell tw{SyncOptions{}};
    tw.args.delete2folders = true;
    tw.args.dry = c.dry;
    tw.args.foldersizes = false;
    tw.args.foldersizesatend = false;
    // Only prefix1 is fixed empty; prefix2 is left to the run.
    tw.args.prefix1 = "";
    tw.conn1 = connected(host1, "Host1");
    tw.conn2 = connected(host2, "Host2");
    int status = -1;
    try {
      tw._run_folder_phase();
    } catch (const RunExit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, EX_OK) << c.what << "\n" << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(host1.wait() && host2.wait()) << c.what;
    EXPECT_EQ(host1.failures(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(host2.failures(), std::vector<std::string>{}) << c.what;
    std::vector<std::string> announced;
    for (const std::string& line : log.lines)
      if (line.rfind("Deleting folder [", 0) == 0) announced.push_back(line);
    EXPECT_EQ(announced, std::vector<std::string>{"Deleting folder [INBOX.Mine] on host2"}) << c.what;
    EXPECT_EQ(tw.counters.deleted_folders_h2, c.dry ? 0 : 1) << c.what;
  }
}

// A scripted side (separator "/") listing `folders`; host 1 answers the
// message count of `counted`, all empty, host 2 its quota and relisting,
// and with `deleting` NAMESPACE.
Script layout_side(int side, const std::vector<std::string>& folders, const std::vector<std::string>& counted,
                   bool deleting) {
  // Names are quoted in the LIST lines. One SELECT and UID SEARCH pair is scripted per entry of
  // counted, in its order, so a name counted twice, as INBOX first and last, gets two pairs. The
  // NAMESPACE answer puts the personal namespace at "" with "/", so every host-2 folder lies
  // inside it.
  std::vector<std::string> list;
  for (const std::string& f : folders) list.push_back("* LIST () \"/\" \"" + f + "\"");
  list.push_back("{tag} OK done");
  Script s;
  s.greet("* PREAUTH fake server ready")
      .on("{tag} LIST \"\" *", list)
      .on("{tag} LIST \"\" %", {"* LIST () \"/\" INBOX", "{tag} OK done"});
  if (side == 1) {
    s.on("{tag} LSUB \"\" *", {"* LSUB () \"/\" INBOX", "{tag} OK done"});
    for (const std::string& f : counted)
      s.on("{tag} SELECT \"" + f + "\"", {"* 0 EXISTS", "{tag} OK [READ-WRITE] selected"})
          .on("{tag} UID SEARCH ALL", {"* SEARCH", "{tag} OK searched"});
  } else {
    s.on("{tag} GETQUOTAROOT {*}", {"{tag} NO no quota"}).on("{tag} LIST \"\" *", list);
    if (deleting) s.on("{tag} NAMESPACE", {"* NAMESPACE ((\"\" \"/\")) NIL NIL", "{tag} OK done"});
  }
  s.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"});
  return s;
}

// INBOX is one folder in any letter case, also as the first level of a
// name: host-1 folders that land in it under several spellings are named
// as merged (so --delete2 spares it), and --delete2folders takes a host-2
// folder for the copy of a host-1 folder spelled otherwise. A host-1
// folder listed twice is one source. The loop itself does not start.
TEST(FolderPhase, InboxInAnyLetterCaseIsOneHost2Folder) {
  const std::string merged_tail = ": not deleting any message there (--delete2)";
  // In the first row Archive and archive stay two folders, while INBOX, Inbox and inbox all land
  // in host-2 INBOX and one counted error names the three. In the --delete2folders row INBOX/Sub
  // is taken as the copy of inbox/Sub and work as that of work, leaving INBOX/Zed and Work to be
  // announced.
  struct Case {
    const char* what;
    std::vector<std::string> h1, h2;
    std::function<void(SyncOptions&)> options;
    std::vector<std::string> counted;  // the wanted list, as the count selects it
    std::vector<std::string> errors;
    std::vector<std::string> deleted;  // announced by --delete2folders
  } cases[] = {
      {"INBOX in three spellings", {"Archive", "INBOX", "Inbox", "archive", "inbox"}, {"INBOX"},
       [](SyncOptions& o) { o.delete2 = true; }, {"Archive", "INBOX", "Inbox", "archive", "inbox"},
       {"Host2: folder [INBOX] receives host1 folders [INBOX] [Inbox] [inbox]" + merged_tail}, {}},
      {"below INBOX", {"INBOX", "INBOX/sub", "Inboxes", "inbox/sub"}, {"INBOX"},
       [](SyncOptions& o) { o.delete2 = true; }, {"INBOX", "INBOX/sub", "Inboxes", "inbox/sub"},
       {"Host2: folder [INBOX/sub] receives host1 folders [INBOX/sub] [inbox/sub]" + merged_tail}, {}},
      {"one folder first and last", {"INBOX", "Sent"}, {"INBOX"},
       [](SyncOptions& o) {
         o.delete2 = true;
         o.folderfirst = std::vector<std::string>{"INBOX"};
         o.folderlast = std::vector<std::string>{"INBOX"};
       },
       {"INBOX", "Sent", "INBOX"}, {}, {}},
      {"--delete2folders", {"INBOX", "inbox/Sub", "work"}, {"INBOX", "INBOX/Sub", "INBOX/Zed", "Work", "work"},
       [](SyncOptions& o) { o.delete2folders = true; }, {"INBOX", "inbox/Sub", "work"}, {},
       {"Deleting folder [INBOX/Zed] on host2", "Deleting folder [Work] on host2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tidewell tw{SyncOptions{}};
    // A dry run keeps host 2 unchanged; the delete announcements are still logged and checked.
    tw.args.dry = true;
    tw.args.foldersizes = false;
    tw.args.foldersizesatend = false;
    tw.args.prefix1 = "";
    tw.args.prefix2 = "";
    c.options(tw.args);
    tw._abort_requested = true;
    FakeImapServer host1(layout_side(1, c.h1, c.counted, false));
    // NAMESPACE is scripted on host 2 only when the case turns on --delete2folders.
    FakeImapServer host2(layout_side(2, c.h2, {}, tw.args.delete2folders));
    LogCapture log(LogLevel::Info);
    tw.conn1 = connected(host1, "Host1");
    tw.conn2 = connected(host2, "Host2");
    // Whatever RunExit ends the phase is swallowed; only the servers, the counted errors and the
    // announcements are checked.
    try {
      tw._run_folder_phase();
    } catch (const RunExit&) {
    }
    EXPECT_TRUE(host1.wait() && host2.wait());
    EXPECT_EQ(host1.failures(), std::vector<std::string>{});
    EXPECT_EQ(host2.failures(), std::vector<std::string>{});
    EXPECT_EQ(tw.errors_log, c.errors);
    std::vector<std::string> deleted;
    for (const std::string& line : log.lines)
      if (line.rfind("Deleting folder [", 0) == 0) deleted.push_back(line);
    EXPECT_EQ(deleted, c.deleted) << ::testing::PrintToString(log.lines);
  }
}

// A re-login that gets no verdict (it times out, or its connection ends in
// the middle of the answer) is a lost connection, never a refused login.
TEST(CreateHost2Folder, ReloginWithoutAnswerEndsAsConnectionFailure) {
  // Each row ends the second script after its LOGIN arrives: wait_close keeps the connection open
  // until the client's 0.5 s timeout runs out, and the other two close it partway through an OK
  // line or before any reply.
  struct Case {
    const char* what;
    std::function<void(Script&)> answer;
  } cases[] = {
      {"times out", [](Script& s) { s.wait_close(); }},
      {"cut inside its answer", [](Script& s) { s.send("{tag} OK [CAPABILITY IMAP4rev1 ").drop(); }},
      {"cut before its answer", [](Script& s) { s.drop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script relogin;
    relogin.greet().expect("{tag} LOGIN bob \"pw\"");
    c.answer(relogin);
    // Scripts go to successive connections: dropped_create to the one run_creation opens, relogin
    // to the reconnect.
    FakeImapServer server({dropped_create(), relogin});
    LogCapture log;
    SyncOptions opts;
    opts.host2 = "127.0.0.1";
    opts.user2 = "bob";
    Tidewell tw(opts);
    EXPECT_EQ(run_creation(server, 0.5, tw), EXIT_CONNECTION_FAILURE_HOST2);
    // Exactly one error is counted, for the connection, with none for the login itself.
    ASSERT_EQ(tw.errors_log.size(), 1u);
    EXPECT_EQ(tw.errors_log[0], "Host2 failure: can not open imap connection on host2 [127.0.0.1] with user [bob]");
    EXPECT_TRUE(log.has_prefix("Host2: connection lost during login: ")) << ::testing::PrintToString(log.lines);
    EXPECT_FALSE(log.has_prefix("Host2: re-authentication failed")) << ::testing::PrintToString(log.lines);
  }
}

// Here the reconnect gets a verdict, a NO on LOGIN, so the expected status is the user-2
// authentication one and the log names the re-authentication; the options stay at their defaults,
// as no counted error is checked.
TEST(CreateHost2Folder, RefusedReloginEndsAsAuthenticationFailure) {
  Script relogin;
  relogin.greet().on("{tag} LOGIN bob \"pw\"", {"{tag} NO [AUTHENTICATIONFAILED] expired"}).wait_close();
  FakeImapServer server({dropped_create(), relogin});
  LogCapture log;
  SyncOptions opts;
  Tidewell tw(opts);
  EXPECT_EQ(run_creation(server, 1, tw), EXIT_AUTHENTICATION_FAILURE_USER2);
  EXPECT_TRUE(log.has("Host2: re-authentication failed after reconnect — token may have expired"))
      << ::testing::PrintToString(log.lines);
}

}  // namespace
}  // namespace tidewell
