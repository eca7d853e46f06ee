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

std::string mail(const std::string& id, const std::string& body = "") {
  return "Message-ID: <" + id + "@example.org>\r\nSubject: " + id + "\r\n\r\nbody " + id + "\r\n" + body;
}

std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

// One message of a scripted folder: its number in the folder, its UID, the
// size the server states for it, and its text.
struct Scripted {
  int seq;
  int uid;
  std::string raw;
  std::string stated_size = "";  // the real size when empty
  std::string uid_text = "";     // the UID as the server writes it; plain when empty

  std::string uid_written() const { return uid_text.empty() ? std::to_string(uid) : uid_text; }
};

// The answer to the facts a pass asks for when it opens a small folder.
std::string facts_answer(const std::vector<Scripted>& msgs) {
  std::string out;
  for (const Scripted& m : msgs) {
    const std::string header = m.raw.substr(0, m.raw.find("\r\nSubject:")) + "\r\n\r\n";
    const std::string size = m.stated_size.empty() ? std::to_string(m.raw.size()) : m.stated_size;
    out += "* " + std::to_string(m.seq) + " FETCH (UID " + m.uid_written() + " RFC822.SIZE " + size +
           " FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] " +
           literal(header) + ")\r\n";
  }
  return out + "{tag} OK fetched\r\n";
}

std::string bodies_answer(const std::vector<Scripted>& msgs) {
  std::string out;
  for (const Scripted& m : msgs)
    out += "* " + std::to_string(m.seq) + " FETCH (UID " + m.uid_written() + " BODY[] " + literal(m.raw) + ")\r\n";
  return out + "{tag} OK fetched\r\n";
}

// Login and listings of a scripted account holding `folders`; host 1's
// subscriptions are asked for at once, host 2's after its quota.
Script listed(const std::vector<std::string>& folders, int side = 1) {
  std::vector<std::string> list, lsub;
  for (const std::string& f : folders) {
    list.push_back("* LIST () \"/\" " + f);
    lsub.push_back("* LSUB () \"/\" " + f);
  }
  list.push_back("{tag} OK done");
  lsub.push_back("{tag} OK done");
  Script s;
  s.greet("* OK [CAPABILITY IMAP4rev1] ready")
      .on("{tag} LOGIN {*}", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" *", list)
      .on("{tag} LIST \"\" %", list)
      .on("{tag} NAMESPACE", {"* NAMESPACE ((\"\" \"/\")) NIL NIL", "{tag} OK"});
  if (side == 1) s.on("{tag} LSUB \"\" *", lsub).on("{tag} LSUB \"\" \"*\"", lsub).on("{tag} LSUB \"\" %", lsub);
  return s;
}

// SELECT and UID SEARCH of a folder, as the message count and the copy ask.
Script& opened(Script& s, const std::string& folder, std::size_t exists, const std::string& uids) {
  return s.on("{tag} SELECT \"" + folder + "\"", {"* " + std::to_string(exists) + " EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {uids.empty() ? "* SEARCH" : "* SEARCH " + uids, "{tag} OK searched"});
}

// The run ended through its orderly end, with nothing on standard error (a
// sanitizer build's reports among it), and said goodbye to `server`.
void expect_ended_in_order(FakeImapServer& server, const ProcessResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Exiting with return value "), std::string::npos) << r.out;
  EXPECT_TRUE(server.wait()) << r.out;
  EXPECT_EQ(server.failures(), std::vector<std::string>{}) << r.out << r.err;
  const std::vector<std::string> sent = server.received();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back().find("LOGOUT"), std::string::npos) << sent.back();
}

std::vector<std::string> received_with(const FakeImapServer& server, const std::string& needle) {
  std::vector<std::string> out;
  for (const std::string& line : server.received())
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

ProcessOptions private_home(const std::string& tag) {
  const std::string home = make_temp_dir(tag);
  ProcessOptions opts;
  opts.set_env["HOME"] = home;
  opts.cwd = home;
  opts.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};
  return opts;
}

// A run from the scripted host 1 at `port1` into a Dovecot account.
ProcessResult run_into(int port1, const Account& to, const std::vector<std::string>& extra) {
  std::vector<std::string> argv{tidewell_bin(), "--host1", "127.0.0.1", "--port1", std::to_string(port1),
                                "--user1",      "alice",  "--password1", "pw", "--nolog", "--nofoldersizes",
                                "--nofoldersizesatend"};
  for (const std::string& w : side_args(2, to)) argv.push_back(w);
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run_process(argv, private_home("tw-into"));
}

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
// (separator ".") has the folder that name would map to, "A/B", which host
// 1 does not have. The folder is not copied, a counted error names it, and
// --delete2folders takes "A/B" for what it is: a folder host 1 lacks.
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
  s2.on("{tag} NAMESPACE", {"* NAMESPACE ((\"\" \".\")) NIL NIL", "{tag} OK"})
      .on("{tag} DELETE \"A/B\"", {"{tag} OK deleted"})
      .on("{tag} UNSUBSCRIBE \"A/B\"", {"{tag} OK done"})
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
      .wait_close();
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
  EXPECT_NE(r.out.find("Deleting folder [A/B] on host2"), std::string::npos) << r.out;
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
  const Scripted big{1, 1, mail("big", big_body())};
  const Scripted a{1, 1, mail("a")}, b{2, 2, mail("b")}, x{3, 3, mail("x"), "9223372036854775807"}, c{4, 4, mail("c")};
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
  const Scripted a{1, 5, mail("a")}, c{3, 6, mail("c")};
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
    const Scripted b{2, 5, mail("b"), "", k.b_uid};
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
  const Scripted a{1, 2, mail("a")}, b{2, 3, mail("b")}, z{3, 0, mail("z")};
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
  seed_message(*dovecot, a1.user, "INBOX", mail("a"));
  seed_message(*dovecot, a1.user, "INBOX", mail("b"));
  seed_message(*dovecot, a2.user, "INBOX", mail("a"));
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
