// test-label: e2e
// Host-1 folders that map to one host-2 folder: all are copied, and no
// pass deletes there what another pass copied.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/dovecot.hpp"
#include "support/fake_imap_server.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"
#include "support/scripted_host1.hpp"

namespace tidewell::testing {
namespace {

std::string mail(const std::string& id, const std::string& subject) {
  return "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + subject +
         "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@example.org>\n\nHello.\n";
}

std::vector<std::string> lines_with(const std::string& out, const std::string& piece) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.find(piece) != std::string::npos) found.push_back(line);
    start = end + 1;
  }
  return found;
}

TEST(MergedFolders, BothCopiedAndNeitherPassDeletesTheOthersMail) {
  auto slash = slash_server();
  auto dot = dot_server();
  ASSERT_TRUE(slash && dot);
  for (const char* option : {"--delete2", "--delete2duplicates"}) {
    SCOPED_TRACE(option);
    UserLease l1 = lease_spare_user(*slash);
    UserLease l2 = lease_spare_user(*dot);
    // "INBOX/Sub" and "Sub" both become "INBOX.Sub" on the "." server.
    seed_message(*slash, l1.user(), "INBOX/Sub", mail("s1", "inner"));
    seed_message(*slash, l1.user(), "Sub", mail("s2", "outer"));
    seed_message(*slash, l1.user(), "Sub", mail("s1", "inner"));
    const std::string dir = make_temp_dir("tw-merge");
    std::vector<std::string> argv{tidewell_bin()};
    for (auto& w : side_args(1, Account{&*slash, l1.user()})) argv.push_back(w);
    for (auto& w : side_args(2, Account{&*dot, l2.user()})) argv.push_back(w);
    for (const char* w : {"--nofoldersizes", "--nofoldersizesatend", option}) argv.push_back(w);
    ProcessOptions o;
    o.cwd = dir;
    o.set_env["HOME"] = dir;
    o.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      ProcessResult r = run_process(argv, o);
      // The deletions asked for did not happen: a counted error, one line.
      EXPECT_NE(r.status, 0) << r.out << r.err;
      std::vector<std::string> said = lines_with(r.out + r.err, "receives host1 folders");
      ASSERT_EQ(said.size(), 1u) << r.out << r.err;
      EXPECT_NE(said[0].find("[INBOX.Sub]"), std::string::npos) << said[0];
      EXPECT_NE(said[0].find("[INBOX/Sub]"), std::string::npos) << said[0];
      EXPECT_NE(said[0].find("[Sub]"), std::string::npos) << said[0];
      EXPECT_TRUE(lines_with(r.out, "marked \\Deleted").empty()) << r.out;
      EXPECT_TRUE(lines_with(r.out, "deleting duplicate").empty()) << r.out;
      EXPECT_EQ(subjects(*dot, l2.user(), "INBOX.Sub"), (std::multiset<std::string>{"inner", "outer"})) << r.out;
    }
  }
}

const std::vector<std::string> INBOXES = {"INBOX", "Inbox", "inbox"};

// The subject of the i-th message (from 1) of the k-th folder of INBOXES:
// "a1" to "c3", told apart whatever the case of a message's identity.
std::string inbox_mail_id(std::size_t k, int i) {
  return std::string(1, static_cast<char>('a' + k)) + std::to_string(i);
}

// A scripted host 1 holding three messages in each of INBOXES; `copied`:
// host 2 has none of them yet, so their bodies are fetched.
Script three_inboxes(bool copied) {
  Script s = listed(INBOXES);
  for (const std::string& f : INBOXES) opened(s, f, 3, "1 2 3");
  for (std::size_t k = 0; k < INBOXES.size(); ++k) {
    const std::string& f = INBOXES[k];
    std::vector<Scripted> msgs;
    for (int i = 1; i <= 3; ++i) msgs.push_back({i, i, scripted_mail(inbox_mail_id(k, i))});
    opened(s, f, 3, "1 2 3")
        .expect("{tag} UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)] FLAGS "
                "INTERNALDATE)")
        .send(facts_answer(msgs));
    if (copied) s.expect("{tag} UID FETCH 1:3 (BODY.PEEK[])").send(bodies_answer(msgs));
  }
  s.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"}).wait_close();
  return s;
}

// INBOX is one folder in any letter case: host 1's INBOX, Inbox and inbox
// all fill host 2's INBOX, which --delete2 spares and names as merged. All
// nine messages are kept, and a second run copies and deletes nothing.
TEST(MergedFolders, InboxInThreeLetterCasesKeepsAllNine) {
  auto slash = slash_server();
  ASSERT_TRUE(slash);
  UserLease to = lease_spare_user(*slash);
  std::multiset<std::string> nine;
  for (std::size_t k = 0; k < INBOXES.size(); ++k)
    for (int i = 1; i <= 3; ++i) nine.insert(inbox_mail_id(k, i));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    FakeImapServer host1(three_inboxes(run == 1));
    ProcessResult r = run_into(host1.port(), {&*slash, to.user()}, {"--delete2"});
    EXPECT_EQ(r.status, 111) << r.out << r.err;  // EXIT_WITH_ERRORS
    EXPECT_EQ(lines_with(r.out, "Host2: folder [INBOX] receives host1 folders [INBOX] [Inbox] [inbox]: not deleting "
                                "any message there (--delete2)")
                  .size(),
              1u)
        << r.out;
    EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
    EXPECT_TRUE(lines_with(r.out, "marked \\Deleted").empty()) << r.out;
    EXPECT_EQ(lines_with(r.out, "Messages transferred : " + std::string(run == 1 ? "9" : "0")).size(), 1u) << r.out;
    expect_ended_in_order(host1, r);
    EXPECT_EQ(subjects(*slash, to.user(), "INBOX"), nine);
    EXPECT_EQ(list_folders(*slash, to.user()), std::vector<std::string>{"INBOX"});
  }
}

}  // namespace
}  // namespace tidewell::testing
