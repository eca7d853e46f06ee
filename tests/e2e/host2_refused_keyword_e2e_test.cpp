// test-label: e2e
// Whole runs where host 2 refuses a keyword host 1 holds (a server may keep
// shorter keywords than another): the message is copied and its flags
// brought across without that keyword, named in a warning, on every run.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

class Host2RefusedKeywordE2E : public TwoServerE2E {};

std::string mail(int i) {
  const std::string id = "m" + std::to_string(i);
  return "From: a@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@example.org>\r\n\r\nbody " + id +
         "\r\n";
}

std::optional<StoredMessage> message_of(const Account& a, const std::string& subject) {
  for (const StoredMessage& m : list_messages(*a.server, a.user, "INBOX"))
    if (subject_of(m.body) == subject) return m;
  ADD_FAILURE() << "no message " << subject;
  return std::nullopt;
}

std::set<std::string> flags_of(const Account& a, const std::string& subject) {
  std::optional<StoredMessage> m = message_of(a, subject);
  return m ? std::set<std::string>(m->flags.begin(), m->flags.end()) : std::set<std::string>{};
}

TEST_F(Host2RefusedKeywordE2E, TheMessageGoesWithoutTheKeywordAndKeepsItsSystemFlags) {
  UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  seed_message(slash_, a1.user, "INBOX", mail(1), {"\\Seen", "$Odd"});
  seed_message(slash_, a1.user, "INBOX", mail(2), {"\\Flagged", "$Short"});
  // Longer than Dovecot keeps: it answers the APPEND, and a STORE, with NO.
  const std::string long_keyword(60, 'k');
  CuttingRelay host1(slash_.host, slash_.port, {}, [&long_keyword](std::string line) {
    if (std::size_t k = line.find("$Odd"); k != std::string::npos) line.replace(k, 4, long_keyword);
    return line;
  });
  const std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};
  const std::string warning = "msg INBOX/1: keyword \"" + long_keyword + "\" left out: refused by host 2 (";

  ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_EQ(lines_with(r.out, warning).size(), 1u) << r.out;
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), (std::multiset<std::string>{"m1", "m2"}));
  EXPECT_EQ(flags_of(a2, "m1"), std::set<std::string>{"\\Seen"});
  EXPECT_EQ(flags_of(a2, "m2"), (std::set<std::string>{"\\Flagged", "$Short"}));

  // The flag update meets the same refusal: \Seen comes back all the same.
  std::optional<StoredMessage> copy = message_of(a2, "m1");
  ASSERT_TRUE(copy);
  replace_flags(slash_, a2.user, "INBOX", copy->uid, {});
  ProcessResult again = run_engine(dir_, a1, host1.port(), a2, 0, extra);
  EXPECT_EQ(again.status, 0) << explain(again);
  EXPECT_EQ(lines_with(again.out, warning).size(), 1u) << again.out;
  EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
  EXPECT_EQ(flags_of(a2, "m1"), std::set<std::string>{"\\Seen"});
  EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), (std::multiset<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace tidewell::testing
