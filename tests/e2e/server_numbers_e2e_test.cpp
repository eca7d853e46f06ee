// test-label: e2e
// Whole runs against a server whose numbers do not fit or contradict each
// other: the run ends in order (statistics, goodbye, no pid file left) with
// its usual status, and nothing is copied twice or lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/dovecot.hpp"
#include "support/fake_imap_server.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"
#include "support/scripted_host1.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

// Host 1 with the folders INBOX and Sized, measured in one window; each
// folder's size answer is given.
Script sizing_server(const std::vector<std::string>& inbox, const std::vector<std::string>& sized) {
  Script s;
  s.greet("* OK [CAPABILITY IMAP4rev1] ready")
      .on("{tag} LOGIN alice {*}", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" *", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Sized", "{tag} OK done"})
      .on("{tag} LIST \"\" %", {"* LIST () \"/\" INBOX", "* LIST () \"/\" Sized", "{tag} OK done"})
      .expect("A0004 SELECT \"INBOX\"")
      .expect("A0005 UID FETCH 1:* (RFC822.SIZE)")
      .expect("A0006 SELECT \"Sized\"")
      .expect("A0007 UID FETCH 1:* (RFC822.SIZE)")
      .expect("A0008 NOOP")
      .reply("A0004 OK [READ-WRITE] selected");
  for (const std::string& line : inbox) s.reply(line);
  s.reply("A0005 OK fetched").reply("A0006 OK [READ-WRITE] selected");
  for (const std::string& line : sized) s.reply(line);
  s.reply("A0007 OK fetched")
      .reply("A0008 OK")
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
      .wait_close();
  return s;
}

TEST(ServerNumbersE2E, SizesBeyondSixtyFourBitsEndTheRunInOrder) {
  const std::string max = "9223372036854775807";
  struct Case {
    const char* what;
    std::vector<std::string> inbox, sized;
    std::string total_line;
  };
  const Case cases[] = {
      {"a size beyond 64 bits is a malformed line",
       {"* 1 FETCH (UID 1 RFC822.SIZE 99999999999999999999)", "* 2 FETCH (UID 2 RFC822.SIZE 100)"},
       {"* 1 FETCH (UID 5 RFC822.SIZE 200)"},
       "Host1 Total size:                 300 bytes"},
      {"a total beyond 64 bits stays at the largest",
       {"* 1 FETCH (UID 1 RFC822.SIZE " + max + ")"},
       {"* 1 FETCH (UID 5 RFC822.SIZE " + max + ")"},
       "Host1 Total size: " + max + " bytes"},
  };
  for (const Case& c : cases) {
    FakeImapServer server(sizing_server(c.inbox, c.sized));
    const std::string home = make_temp_dir("tw-numbers");
    const std::string pidfile = home + "/run.pid";
    ProcessOptions opts;
    opts.set_env["HOME"] = home;
    opts.cwd = home;
    opts.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};
    ProcessResult r = run_process({tidewell_bin(), "--justfoldersizes", "--host1", "127.0.0.1", "--port1",
                                   std::to_string(server.port()), "--user1", "alice", "--password1", "pw", "--nolog",
                                   "--pidfile", pidfile, "--pidfilelocking"},
                                  opts);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.what;
    EXPECT_NE(r.out.find(c.total_line), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("Host1 Nb messages:                       2 messages"), std::string::npos) << c.what;
    // No size, count or total wrapped round to a negative number.
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Host1 ", 0) == 0) {
        EXPECT_EQ(line.find('-'), std::string::npos) << c.what << ": " << line;
      }
    EXPECT_NE(r.out.find("Exiting with return value 0 "), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists(pidfile)) << c.what;
    EXPECT_TRUE(server.wait()) << c.what;
    EXPECT_EQ(server.failures(), std::vector<std::string>{}) << c.what;
    const std::vector<std::string> sent = server.received();
    ASSERT_FALSE(sent.empty()) << c.what;
    EXPECT_NE(sent.back().find("LOGOUT"), std::string::npos) << c.what << ": " << sent.back();
  }
}

// --- whole copies with a scripted host 1 (or host 2)

// Bigger than a batch of bodies may hold, in lines of ordinary length.
std::string big_body() {
  std::string out;
  for (int i = 0; i < 20000; ++i) out += std::string(76, 'x') + "\r\n";
  return out;
}

// A quota figure beyond 64 bits is a figure, held at the largest: a limit
// that large is room to spare, a usage that large is an account full.
TEST(ServerNumbersE2E, QuotaFiguresBeyondSixtyFourBits) {
  const std::string beyond = "18446744073709551616";
  const std::string most = "9223372036854774784";
  struct Case {
    const char* what;
    std::string storage;
    std::string quota_line;  // its beginning
    bool full;
    int status;
  };
  const Case cases[] = {
      {"limit", "10 " + beyond, "Host2: Quota 10240 / " + most + " bytes (0.0%)", false, 0},
      {"usage", beyond + " 100", "Host2: Quota " + most + " / 102400 bytes (", true, 113},
      // Both past 64 bits once in bytes: half full is half full.
      {"both, half", "9007199254740992 18014398509481984", "Host2: Quota " + most + " / " + most + " bytes (50.0%)",
       false, 0},
      {"both beyond a double", "95" + std::string(399, '0') + " 1" + std::string(401, '0'),
       "Host2: Quota " + most + " / " + most + " bytes (95.0%)", true, 113},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script s1 = listed({"INBOX"});
    opened(s1, "INBOX", 0, "");
    opened(s1, "INBOX", 0, "");
    s1.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"}).wait_close();
    Script s2 = listed({"INBOX"}, 2);
    s2.on("{tag} GETQUOTAROOT \"INBOX\"",
          {"* QUOTAROOT INBOX \"\"", "* QUOTA \"\" (STORAGE " + c.storage + ")", "{tag} OK quota"})
        .on("{tag} LIST \"\" *", {"* LIST () \"/\" INBOX", "{tag} OK done"})
        .on("{tag} LSUB \"\" *", {"* LSUB () \"/\" INBOX", "{tag} OK done"})
        .on("{tag} LSUB \"\" \"*\"", {"* LSUB () \"/\" INBOX", "{tag} OK done"});
    opened(s2, "INBOX", 0, "");
    s2.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"}).wait_close();
    FakeImapServer host1(std::move(s1)), host2(std::move(s2));
    ProcessResult r = run_process({tidewell_bin(), "--host1", "127.0.0.1", "--port1", std::to_string(host1.port()),
                                   "--user1", "alice", "--password1", "pw", "--host2", "127.0.0.1", "--port2",
                                   std::to_string(host2.port()), "--user2", "bob", "--password2", "pw", "--nolog",
                                   "--nofoldersizes", "--nofoldersizesatend"},
                                  private_home("tw-quota"));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, c.quota_line).size(), 1u) << r.out;
    EXPECT_EQ(lines_with(r.out, "full: it is time to find a bigger place!").size(), c.full ? 1u : 0u) << r.out;
    expect_ended_in_order(host1, r);
    expect_ended_in_order(host2, r);
  }
}

// Host 1 (separator "/") lists a folder whose name holds a NUL, in a
// literal (a quoted string with a NUL makes the listing unreadable); host 2
// (separator ".") has "A/B", which host 1 does not have by name but may be
// where that folder's copy went. The folder is not copied, a counted error
// names it, and --delete2folders deletes nothing: which host-2 folder
// holds the copy of a folder that cannot be copied is not known.
TEST(ServerNumbersE2E, FolderNameWithANulIsNotCopied) {
  const std::string listed = "{3}\r\n" + std::string("A\0B", 3);
  const std::vector<std::string> list1 = {"* LIST () \"/\" INBOX", "* LIST () \"/\" " + listed, "{tag} OK done"};
  const std::vector<std::string> lsub1 = {"* LSUB () \"/\" INBOX", "* LSUB () \"/\" " + listed, "{tag} OK done"};
  Script s1;
  s1.greet("* OK [CAPABILITY IMAP4rev1] ready")
      .on("{tag} LOGIN {*}", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" *", list1)
      .on("{tag} LIST \"\" %", list1)
      .on("{tag} NAMESPACE", {"* NAMESPACE ((\"\" \"/\")) NIL NIL", "{tag} OK"})
      .on("{tag} LSUB \"\" *", lsub1)
      .on("{tag} LSUB \"\" \"*\"", lsub1)
      .on("{tag} LSUB \"\" %", lsub1);
  opened(s1, "INBOX", 0, "");
  opened(s1, "INBOX", 0, "");
  s1.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"}).wait_close();

  const std::vector<std::string> list2 = {"* LIST () \".\" INBOX", "* LIST () \".\" A/B", "{tag} OK done"};
  const std::vector<std::string> lsub2 = {"* LSUB () \".\" INBOX", "* LSUB () \".\" A/B", "{tag} OK done"};
  Script s2;
  s2.greet("* OK [CAPABILITY IMAP4rev1] ready")
      .on("{tag} LOGIN {*}", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" *", list2)
      .on("{tag} LIST \"\" %", list2)
      .on("{tag} NAMESPACE", {"* NAMESPACE ((\"\" \".\")) NIL NIL", "{tag} OK"})
      .on("{tag} GETQUOTAROOT \"INBOX\"", {"{tag} NO no quota"})
      .on("{tag} LIST \"\" *", list2)
      .on("{tag} LSUB \"\" *", lsub2)
      .on("{tag} LSUB \"\" \"*\"", lsub2);
  opened(s2, "INBOX", 0, "");
  s2.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"}).wait_close();
  FakeImapServer host1(std::move(s1)), host2(std::move(s2));
  ProcessResult r = run_process({tidewell_bin(), "--host1", "127.0.0.1", "--port1", std::to_string(host1.port()),
                                 "--user1", "alice", "--password1", "pw", "--host2", "127.0.0.1", "--port2",
                                 std::to_string(host2.port()), "--user2", "bob", "--password2", "pw", "--nolog",
                                 "--nofoldersizes", "--nofoldersizesatend", "--delete2folders"},
                                private_home("tw-nul"));
  EXPECT_EQ(r.status, 116) << r.out << r.err;  // EXIT_ERR_CREATE
  EXPECT_EQ(lines_with(r.out, "Could not create folder for host1 folder [A\\x00B]: its name holds a NUL "
                              "character, at which host2 would cut it; the folder is not copied")
                .size(),
            1u)
      << r.out;
  EXPECT_NE(r.out.find("++++ 1 folders to sync"), std::string::npos) << r.out;
  EXPECT_EQ(lines_with(r.out, "Not deleting any folder on host2 (--delete2folders): host1 folder [A\\x00B] cannot "
                              "be copied, so which host2 folder holds it is not known")
                .size(),
            1u)
      << r.out;
  EXPECT_EQ(r.out.find("Deleting folder"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  expect_ended_in_order(host1, r);
  expect_ended_in_order(host2, r);
  // Neither side was asked anything under the name.
  for (const FakeImapServer* server : {&host1, &host2})
    for (const std::string& line : server->received()) EXPECT_EQ(line.find('\0'), std::string::npos) << line;
}

// A size stated at INT64_MAX after a folder whose copy counted bytes: the
// run still stops where --exitwhenover's limit is reached, and the message
// is never fetched, neither ahead nor in turn.
TEST(ServerNumbersE2E, StatedSizeAtTheLargestKeepsTheByteLimit) {
  auto dovecot = slash_server();
  ASSERT_TRUE(dovecot);
  UserLease to = lease_spare_user(*dovecot);
  const Scripted big{1, 1, scripted_mail("big", big_body())};
  const Scripted a{1, 1, scripted_mail("a")}, b{2, 2, scripted_mail("b")},
      x{3, 3, scripted_mail("x"), "9223372036854775807"}, c{4, 4, scripted_mail("c")};
  const std::size_t limit = big.raw.size() + a.raw.size() + b.raw.size();

  Script s1 = listed({"INBOX", "Later"});
  opened(s1, "INBOX", 1, "1");
  opened(s1, "Later", 4, "1 2 3 4");
  opened(s1, "INBOX", 1, "1");
  s1.expect("{tag} UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)] FLAGS INTERNALDATE)")
      .send(facts_answer({big}))
      .expect("{tag} UID FETCH 1 (BODY.PEEK[])")
      .send(bodies_answer({big}));
  opened(s1, "Later", 4, "1 2 3 4");
  s1.expect("{tag} UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)] FLAGS INTERNALDATE)")
      .send(facts_answer({a, b, x, c}))
      .expect("{tag} UID FETCH 1:2 (BODY.PEEK[])")
      .send(bodies_answer({a, b}))
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
      .wait_close();
  FakeImapServer host1(std::move(s1));
  ProcessResult r = run_into(host1.port(), {&*dovecot, to.user()}, {"--exitwhenover", std::to_string(limit)});
  EXPECT_EQ(r.status, 118) << r.out << r.err;
  EXPECT_EQ(lines_with(r.out, "Maximum bytes transferred reached, " + std::to_string(limit) + " >= ").size(), 1u)
      << r.out;
  expect_ended_in_order(host1, r);
  EXPECT_EQ(received_with(host1, "UID FETCH 3 "), std::vector<std::string>{});
  EXPECT_EQ(subjects(*dovecot, to.user(), "INBOX"), std::multiset<std::string>{"big"});
  EXPECT_EQ(subjects(*dovecot, to.user(), "Later"), (std::multiset<std::string>{"a", "b"}));
}

// A UID a broken host 1 gives to two messages, listed twice by its search
// or listed once and answered for two sequence numbers (a leading zero
// makes no other UID): the two are never taken for one message. An error
// is counted, nothing is fetched, copied, flagged or expunged under the
// UID, and the other message is copied and deleted as --delete1 --expunge1 ask.
TEST(ServerNumbersE2E, UidGivenToTwoMessagesIsNeitherCopiedNorDeleted) {
  auto dovecot = slash_server();
  ASSERT_TRUE(dovecot);
  const Scripted a{1, 5, scripted_mail("a")}, c{3, 6, scripted_mail("c")};
  struct Case {
    const char* what;
    const char* uids;
    const char* b_uid;  // the second message's UID as the answer writes it
    bool asks_again;    // the message is asked for on its own once the facts lack it
    const char* error;
  };
  const Case cases[] = {
      {"listed twice", "5 05 6", "5", false,
       "- msg INBOX/5 could not be fetched: the folder lists this UID for 2 messages"},
      {"answered twice", "5 6", "5", true,
       "- msg INBOX/5 could not be fetched: the folder gives this UID to several messages (a malformed answer)"},
      {"answered twice, once with a leading zero", "5 6", "05", true,
       "- msg INBOX/5 could not be fetched: the folder gives this UID to several messages (a malformed answer)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Scripted b{2, 5, scripted_mail("b"), "", k.b_uid};
    UserLease to = lease_spare_user(*dovecot);
    Script s1 = listed({"INBOX"});
    opened(s1, "INBOX", 3, k.uids);
    opened(s1, "INBOX", 3, k.uids);
    s1.expect("{tag} UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)] FLAGS INTERNALDATE)")
        .send(facts_answer({a, b, c}));
    if (k.asks_again) s1.expect("{tag} UID FETCH 5 {*}").send(facts_answer({a, b}));
    s1.expect("{tag} UID FETCH 6 (BODY.PEEK[])")
        .send(bodies_answer({c}))
        .on("{tag} UID STORE 6 +FLAGS.SILENT (\\Deleted)", {"{tag} OK stored"})
        .on("{tag} EXPUNGE", {"* 3 EXPUNGE", "{tag} OK expunged"})
        .on("{tag} EXPUNGE", {"{tag} OK expunged"})
        .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
        .wait_close();
    FakeImapServer host1(std::move(s1));
    ProcessResult r = run_into(host1.port(), {&*dovecot, to.user()}, {"--delete1", "--expunge1"});
    EXPECT_EQ(r.status, 115) << r.out << r.err;  // EXIT_ERR_FETCH
    EXPECT_EQ(lines_with(r.out, k.error).size(), 1u) << r.out;
    EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
    expect_ended_in_order(host1, r);
    EXPECT_EQ(received_with(host1, "STORE 5"), std::vector<std::string>{});
    EXPECT_EQ(subjects(*dovecot, to.user(), "INBOX"), std::multiset<std::string>{"c"});
  }
}

// A host 1 whose search writes UIDs with leading zeros, or lists a UID 0:
// a leading zero names the message the fetch answers for under the plain
// number, and UID 0 names none. The others are copied; the message under
// 0 is counted as an error and nothing goes out under that UID.
TEST(ServerNumbersE2E, SearchUidsAreMatchedInOneFormAndZeroIsNone) {
  auto dovecot = slash_server();
  ASSERT_TRUE(dovecot);
  UserLease to = lease_spare_user(*dovecot);
  const Scripted a{1, 2, scripted_mail("a")}, b{2, 3, scripted_mail("b")}, z{3, 0, scripted_mail("z")};
  Script s1 = listed({"INBOX"});
  opened(s1, "INBOX", 3, "002 03 0");
  opened(s1, "INBOX", 3, "002 03 0");
  s1.expect("{tag} UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)] FLAGS INTERNALDATE)")
      .send(facts_answer({a, b, z}))
      .expect("{tag} UID FETCH 2:3 (BODY.PEEK[])")
      .send(bodies_answer({a, b}))
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
      .wait_close();
  FakeImapServer host1(std::move(s1));
  ProcessResult r = run_into(host1.port(), {&*dovecot, to.user()}, {});
  EXPECT_EQ(r.status, 115) << r.out << r.err;  // EXIT_ERR_FETCH
  EXPECT_EQ(lines_with(r.out, "- msg INBOX/0 could not be fetched: the folder lists it under no valid UID (a "
                              "malformed answer)")
                .size(),
            1u)
      << r.out;
  EXPECT_EQ(lines_with(r.out, "msg INBOX/2 {").size(), 1u) << r.out;
  EXPECT_EQ(lines_with(r.out, "msg INBOX/3 {").size(), 1u) << r.out;
  EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
  expect_ended_in_order(host1, r);
  EXPECT_EQ(subjects(*dovecot, to.user(), "INBOX"), (std::multiset<std::string>{"a", "b"}));
}

// UIDs written with leading zeros by both searches, Dovecot behind: host 2's
// index matches its fetch answers, so its copy is found and not made again,
// and host 1's new message is copied. A re-run copies nothing.
TEST(ServerNumbersE2E, LeadingZerosInBothSearchesNameTheSameMessages) {
  auto dovecot = slash_server();
  ASSERT_TRUE(dovecot);
  UserLease l1 = lease_spare_user(*dovecot), l2 = lease_spare_user(*dovecot);
  const Account a1{&*dovecot, l1.user()}, a2{&*dovecot, l2.user()};
  seed_message(*dovecot, a1.user, "INBOX", scripted_mail("a"));
  seed_message(*dovecot, a1.user, "INBOX", scripted_mail("b"));
  seed_message(*dovecot, a2.user, "INBOX", scripted_mail("a"));
  const auto zeros = [](std::string line) {
    if (line.rfind("* SEARCH ", 0) != 0) return line;
    std::string out = "* SEARCH";
    std::istringstream words(line.substr(9));
    for (std::string w; words >> w;) out += " 00" + w;
    return out + "\r\n";
  };
  CuttingRelay host1(dovecot->host, dovecot->port, {}, zeros), host2(dovecot->host, dovecot->port, {}, zeros);
  const std::string home = make_temp_dir("tw-zeros");
  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog", "--nofoldersizes", "--nofoldersizesatend"};
  ProcessResult r = run_engine(home, a1, host1.port(), a2, host2.port(), extra);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(lines_with(r.out, "\t to INBOX/").size(), 1u) << r.out;
  EXPECT_EQ(lines_with(r.out, "msg INBOX/2 {").size(), 1u) << r.out;
  EXPECT_EQ(subjects(*dovecot, a2.user, "INBOX"), (std::multiset<std::string>{"a", "b"}));

  ProcessResult again = run_engine(home, a1, host1.port(), a2, host2.port(), extra);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
  EXPECT_EQ(subjects(*dovecot, a2.user, "INBOX"), (std::multiset<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tidewell::testing
