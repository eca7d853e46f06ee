// test-label: e2e
// Whole runs where host 1 breaks its answer off inside one message's FLAGS
// item, every time that message is asked for: the listing of the folder
// fails, the other messages are each read on a live connection and copied,
// the broken one is the one counted error and names itself, and a re-run
// copies nothing twice.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

class BrokenListingE2E : public TwoServerE2E {};

constexpr int MESSAGES = 4;

std::string mail(int i) {
  const std::string id = "m" + std::to_string(i);
  return "From: a@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@example.org>\r\n\r\nbody " + id +
         "\r\n";
}

// Host 1's FETCH lines of message `uid` with `inserted` at the start of
// their FLAGS list.
CuttingRelay::LineRewrite flags_begin_with(std::string uid, std::string inserted) {
  return [=](std::string line) {
    const std::size_t at = line.find("FLAGS (");
    if (fetch_line_uid(line) == uid && at != std::string::npos) line.insert(at + 7, inserted);
    return line;
  };
}

// A keyword host 1 starts to send in the broken message's FLAGS list; the
// cut comes after its first letters.
constexpr const char* KEYWORD = "$Brokenoff ";
constexpr const char* CUT_AFTER = "$Broken";

TEST_F(BrokenListingE2E, MessageBrokenOffCostsItselfAlone) {
  struct Case {
    const char* name;
    int broken;           // its UID
    bool stall;           // host 1 stops sending; else it closes
    bool line_breaks;     // no cut: a bare LF inside the FLAGS list instead
  };
  const Case cases[] = {
      {"closed inside the first message's flags", 1, false, false},
      {"closed inside the second message's flags", 2, false, false},
      {"closed inside the last message's flags", MESSAGES, false, false},
      {"stalled inside the third message's flags", 3, true, false},
      {"a bare LF inside the second message's flags", 2, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    for (int i = 1; i <= MESSAGES; ++i) seed_message(slash_, a1.user, "INBOX", mail(i), {"\\Answered"});
    const std::string uid = std::to_string(c.broken);
    std::multiset<std::string> others;
    for (int i = 1; i <= MESSAGES; ++i)
      if (i != c.broken) others.insert("m" + std::to_string(i));
    std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};
    if (c.stall) extra.insert(extra.end(), {"--timeout1", "2"});
    const std::string error = "- msg INBOX/" + uid + " could not be fetched: ";

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      // Every connection breaks at that message, whichever asks for it.
      const std::vector<Cut> cuts(c.line_breaks ? 0 : 20, Cut{"", 1, 0, "", CUT_AFTER, c.stall});
      CuttingRelay host1(slash_.host, slash_.port, cuts,
                         flags_begin_with(uid, c.line_breaks ? "\\Seen a\nb " : KEYWORD));
      ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
      EXPECT_EQ(lines_with(r.out, "after an earlier failure"), std::vector<std::string>{}) << r.out;
      std::multiset<std::string> copied = subjects(slash_, a2.user, "INBOX");
      if (c.line_breaks) {
        // However the list is read, it costs that message at most.
        copied.erase("m" + uid);
        EXPECT_EQ(copied, others) << explain(r);
        EXPECT_LE(lines_with(r.out, "could not be fetched").size(), 1u) << r.out;
        EXPECT_EQ(lines_with(r.out, "could not be fetched"), lines_with(r.out, error)) << r.out;
      } else {
        EXPECT_EQ(r.status, 115) << explain(r);
        EXPECT_EQ(copied, others) << explain(r);
        EXPECT_EQ(lines_with(r.out, "could not be fetched"), lines_with(r.out, error)) << r.out;
        EXPECT_EQ(lines_with(r.out, error).size(), 1u) << r.out;
        EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
        EXPECT_GE(host1.cuts_made(), 1u) << r.out;
      }
      if (run == 2) {
        EXPECT_EQ(lines_with(r.out, "\t to INBOX/"), std::vector<std::string>{}) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace tidewell::testing
