// test-label: e2e
// Whole runs where host 1 breaks off one message's body every time it is
// asked for, as a server may with a damaged message, whose stored file is
// shorter than the size it announced: it closes or stalls inside the
// literal, or sends the literal short so that the lines after it are read
// as its end (a malformed answer). The messages whose bodies the broken
// answer took along are fetched again on a live connection and copied, the
// broken one is the one counted error and names itself, and a re-run copies
// nothing twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

class BrokenBodyE2E : public TwoServerE2E {};

// A line only the broken message's body holds.
constexpr const char* MARK_LINE = "the stored file ends here\r\n";
constexpr const char* CUT_AFTER = "the stored file";

std::string mail(int i, bool broken) {
  const std::string id = "m" + std::to_string(i);
  return "From: a@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@example.org>\r\n\r\nbody " + id +
         "\r\n" + (broken ? MARK_LINE : "") + "last line\r\n";
}

// The marked line three bytes short, its size as announced: the literal
// then takes the ")" and line end after it, and the next line (the next
// message's response, or the answer's tagged end) is read as the rest of
// the broken message's response.
std::string short_line(std::string line) {
  if (line == MARK_LINE) line.erase(line.size() - 5, 3);
  return line;
}

enum class Break { close, stall, malformed };

TEST_F(BrokenBodyE2E, MessageBrokenOffCostsItselfAlone) {
  struct Case {
    const char* name;
    int count;   // messages in host 1's INBOX
    int broken;  // its UID
    Break how;
  };
  // Bodies are fetched 64 at a time: UID 66 is in the batch asked for
  // while the first one is copied.
  const Case cases[] = {
      {"closed inside the middle message's body", 3, 2, Break::close},
      {"stalled inside the middle message's body", 3, 2, Break::stall},
      {"the middle message's body short, the answer malformed", 3, 2, Break::malformed},
      {"closed inside the first message's body", 3, 1, Break::close},
      {"the first message's body short, the answer malformed", 3, 1, Break::malformed},
      {"closed inside the last message's body", 3, 3, Break::close},
      // The tagged end of the batch read as the message's: the batch stalls.
      {"the last message's body short, the answer malformed", 3, 3, Break::malformed},
      {"stalled inside the only message's body", 1, 1, Break::stall},
      {"closed inside a body of a later batch", 70, 66, Break::close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    std::multiset<std::string> others;
    for (int i = 1; i <= c.count; ++i) {
      seed_message(slash_, a1.user, "INBOX", mail(i, i == c.broken), {"\\Seen"});
      if (i != c.broken) others.insert("m" + std::to_string(i));
    }
    std::vector<std::string> extra = {"--folder", "INBOX", "--nolog"};
    // A short literal leaves the fetch of that message alone waiting.
    if (c.how != Break::close) extra.insert(extra.end(), {"--timeout1", "2"});
    const std::string error = "- msg INBOX/" + std::to_string(c.broken) + " could not be fetched: ";

    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      // Every connection breaks at that message, whichever fetch asks for it.
      const std::vector<Cut> cuts(c.how == Break::malformed ? 0 : 20,
                                  Cut{"", 1, 0, "", CUT_AFTER, c.how == Break::stall});
      CuttingRelay host1(slash_.host, slash_.port, cuts,
                         c.how == Break::malformed ? CuttingRelay::LineRewrite(short_line) : nullptr);
      ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
      EXPECT_EQ(r.status, 115) << explain(r);
      EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), others) << explain(r);
      EXPECT_EQ(lines_with(r.out, "after an earlier failure"), std::vector<std::string>{}) << r.out;
      EXPECT_EQ(lines_with(r.out, "could not be fetched"), lines_with(r.out, error)) << r.out;
      EXPECT_EQ(lines_with(r.out, error).size(), 1u) << r.out;
      EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
      if (c.how != Break::malformed) {
        EXPECT_GE(host1.cuts_made(), 1u) << r.out;
      }
      if (run == 2) {
        EXPECT_EQ(lines_with(r.out, "\t to INBOX/"), std::vector<std::string>{}) << r.out;
      }
    }
  }
}

// With --delete1 the messages copied are marked on host 1 even when the
// broken answer, the last read of the pass, left host 1's connection lost:
// it is opened again for the marks, and each message is marked only once it
// reads again as the one copied. The broken one stays unmarked.
TEST_F(BrokenBodyE2E, CopiedMessagesAreMarkedAfterALastBrokenAnswer) {
  struct Case {
    const char* name;
    int broken;  // its UID, of 3
    Break how;
    bool expunge1;
  };
  const Case cases[] = {
      {"closed inside the last message's body", 3, Break::close, false},
      {"stalled inside the last message's body, --expunge1", 3, Break::stall, true},
      {"closed inside the middle message's body", 2, Break::close, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    std::multiset<std::string> others;
    for (int i = 1; i <= 3; ++i) {
      seed_message(slash_, a1.user, "INBOX", mail(i, i == c.broken), {"\\Seen"});
      if (i != c.broken) others.insert("m" + std::to_string(i));
    }
    std::vector<std::string> extra = {"--folder", "INBOX", "--nolog", "--delete1", "--timeout1", "2"};
    if (c.expunge1) extra.push_back("--expunge1");
    const std::string broken = "m" + std::to_string(c.broken);
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      const std::vector<Cut> cuts(20, Cut{"", 1, 0, "", CUT_AFTER, c.how == Break::stall});
      CuttingRelay host1(slash_.host, slash_.port, cuts);
      ProcessResult r = run_engine(dir_, a1, host1.port(), a2, 0, extra);
      EXPECT_EQ(r.status, 115) << explain(r);
      EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), others) << explain(r);
      EXPECT_EQ(lines_with(r.out, "could not be fetched").size(), 1u) << r.out;
      EXPECT_EQ(lines_with(r.out, "not finished"), std::vector<std::string>{}) << r.out;
      EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
      std::multiset<std::string> unmarked, all;
      for (const StoredMessage& m : list_messages(slash_, a1.user, "INBOX")) {
        all.insert(subject_of(m.body));
        if (std::find(m.flags.begin(), m.flags.end(), "\\Deleted") == m.flags.end())
          unmarked.insert(subject_of(m.body));
      }
      EXPECT_EQ(unmarked, std::multiset<std::string>{broken});
      if (c.expunge1) {
        EXPECT_EQ(all, std::multiset<std::string>{broken});
      }
    }
  }
}

}  // namespace
}  // namespace tidewell::testing
