// test-label: e2e
// Whole runs where host 1's FETCH answers hold header items nobody asked
// for, or the asked one twice: each message is judged by the header it was
// asked for, never by another message's Message-ID, and one whose answer
// gives the asked header twice with different values is one counted error
// naming it, asked again on every run, while the others are copied once.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fake_imap_server.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"
#include "support/scripted_host1.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

// The header item a pass asks for, as the server names it.
constexpr const char* HEADER_ITEM = "BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)]";

std::string id_header(const std::string& id) { return "Message-ID: <" + id + "@example.org>\r\n\r\n"; }

// The facts of one message with `items` after its header item; a, b and c
// are the same size, so that another message's Message-ID would make it
// pass for that message.
std::string facts_of(int uid, const std::string& id, const std::string& items) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " +
         std::to_string(scripted_mail(id).size()) + " FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" " +
         HEADER_ITEM + " " + literal(id_header(id)) + items + ")\r\n";
}

TEST(AskedItemsE2E, MessagesAreJudgedByTheHeaderAskedFor) {
  auto dovecot = slash_server();
  ASSERT_TRUE(dovecot);
  UserLease to = lease_spare_user(*dovecot);
  // a carries c's Message-ID in a section nobody asked for; b gives the
  // asked section twice, the second with c's.
  const std::string facts =
      facts_of(1, "a", " BODY[HEADER.FIELDS (X-ORIGINAL)] " + literal(id_header("c"))) +
      facts_of(2, "b", std::string(" ") + HEADER_ITEM + " " + literal(id_header("c"))) + facts_of(3, "c", "");
  const std::string error =
      "- msg INBOX/2 could not be fetched: the answer gives an item asked for twice, with different values (a "
      "malformed answer)";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Script s1 = listed({"INBOX"});
    opened(s1, "INBOX", 3, "1 2 3");
    opened(s1, "INBOX", 3, "1 2 3");
    s1.expect("{tag} UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)] FLAGS INTERNALDATE)")
        .send(facts + "{tag} OK fetched\r\n");
    // The bodies only while host 2 lacks the copies; b is asked for again
    // alone, in its turn.
    if (run == 1)
      s1.expect("{tag} UID FETCH 1,3 (BODY.PEEK[])")
          .send(bodies_answer({{1, 1, scripted_mail("a")}, {3, 3, scripted_mail("c")}}));
    s1.expect("{tag} UID FETCH 2 (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)])")
        .send(facts_of(2, "b", std::string(" ") + HEADER_ITEM + " " + literal(id_header("c"))) +
              "{tag} OK fetched\r\n")
        .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
        .wait_close();
    FakeImapServer host1(std::move(s1));
    ProcessResult r = run_into(host1.port(), {&*dovecot, to.user()}, {});
    EXPECT_EQ(r.status, 115) << r.out << r.err;  // EXIT_ERR_FETCH
    EXPECT_EQ(lines_with(r.out, "could not be fetched"), std::vector<std::string>{error}) << r.out;
    EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
    EXPECT_EQ(lines_with(r.out, "\t to INBOX/").size(), run == 1 ? 2u : 0u) << r.out;
    expect_ended_in_order(host1, r);
    EXPECT_EQ(subjects(*dovecot, to.user(), "INBOX"), (std::multiset<std::string>{"a", "c"}));
  }
}

// Another client flags a message while host 1 answers: a later response
// gives its new flags. That is news, not a second opinion: the message is
// copied once with the flags it has now.
TEST(AskedItemsE2E, FlagsChangedWhileTheAnswerComes) {
  auto dovecot = slash_server();
  ASSERT_TRUE(dovecot);
  UserLease to = lease_spare_user(*dovecot);
  const std::string facts = facts_of(1, "a", "") + "* 1 FETCH (UID 1 FLAGS (\\Flagged))\r\n" + facts_of(2, "b", "");
  Script s1 = listed({"INBOX"});
  opened(s1, "INBOX", 2, "1 2");
  opened(s1, "INBOX", 2, "1 2");
  s1.expect("{tag} UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)] FLAGS INTERNALDATE)")
      .send(facts + "{tag} OK fetched\r\n")
      .expect("{tag} UID FETCH 1:2 (BODY.PEEK[])")
      .send(bodies_answer({{1, 1, scripted_mail("a")}, {2, 2, scripted_mail("b")}}))
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
      .wait_close();
  FakeImapServer host1(std::move(s1));
  ProcessResult r = run_into(host1.port(), {&*dovecot, to.user()}, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Detected 0 errors"), std::string::npos) << r.out;
  expect_ended_in_order(host1, r);
  std::map<std::string, std::vector<std::string>> flags;
  for (const StoredMessage& m : list_messages(*dovecot, to.user(), "INBOX")) flags[subject_of(m.body)] = m.flags;
  EXPECT_EQ(flags, (std::map<std::string, std::vector<std::string>>{{"a", {"\\Flagged"}}, {"b", {}}}));
}

}  // namespace
}  // namespace tidewell::testing
