// test-label: e2e
// A first copy of several folders, each with a message too big for a body
// batch, whose next folder starts while the one before is still answered:
// a connection cut at telling points loses, duplicates and misfiles
// nothing, and the next run leaves the destination exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/dovecot.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"

namespace tidewell::testing {
namespace {

// INBOX exists on both sides; the others are new on host 2, one below another.
const std::vector<std::string> kFolders{"INBOX", "Work", "Work/Old", "Trips"};

// A message with an identity of its own; `lines` lines of body make it big.
std::string mail(const std::string& id, std::size_t lines = 1) {
  std::string body;
  for (std::size_t i = 0; i < lines; ++i)
    body += "line " + std::to_string(i) + " of " + id + " abcdefghijklmnopqrstuvwxyz0123456789 abcdefghijklmnop\n";
  return "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + id +
         "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@example.org>\n\n" + body;
}

// About 1.2 MB: more than a batch of bodies takes in one message.
constexpr std::size_t kBigLines = 16000;

std::string explain(const ProcessResult& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

// Folder -> (subject, flags, internal date) of each message, sorted.
using Holding = std::map<std::string, std::vector<std::tuple<std::string, std::vector<std::string>, std::time_t>>>;

Holding holding(const ImapServerInfo& s, const std::string& user) {
  Holding out;
  for (const std::string& f : kFolders) {
    auto& msgs = out[f];
    for (const StoredMessage& m : list_messages(s, user, f)) msgs.emplace_back(subject_of(m.body), m.flags, m.internal_date);
    std::sort(msgs.begin(), msgs.end());
  }
  return out;
}

class FirstCopyChainE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = slash_server();
    ASSERT_TRUE(s);
    server_ = *s;
    dir_ = make_temp_dir("tw-chain");
  }

  ProcessResult run(const std::string& user1, int port1, const std::string& user2, int port2) const {
    return run_engine(dir_, {&server_, user1}, port1, {&server_, user2}, port2);
  }

  // Each folder: a small message, a big one, a small one (UIDs 1, 2, 3),
  // each with its own flags and date.
  void seed(const std::string& user) {
    std::time_t date = 1700000000;
    for (const std::string& f : kFolders) {
      if (f != "INBOX") create_folder(server_, user, f, true);
      seed_message(server_, user, f, mail(f + " one"), {"\\Seen"}, date += 3600);
      seed_message(server_, user, f, mail(f + " big", kBigLines), {"\\Flagged"}, date += 3600);
      seed_message(server_, user, f, mail(f + " three"), {}, date += 3600);
    }
  }

  ImapServerInfo server_;
  std::string dir_;
};

TEST_F(FirstCopyChainE2E, CutsAlongTheChainLoseAndDuplicateNothing) {
  struct Case {
    const char* what;
    int side;  // the side behind the relay
    Cut cut;
    bool recovers = false;  // only what is asked again on a new connection was lost
  } cases[] = {
      // The bodies host 1's lost answers held are fetched again on a new connection.
      {"host 1 in the first batch of bodies, its big one asked behind it", 1, Cut{"FETCH 1,3 (BODY.PEEK[])", 1, 2000},
       true},
      {"host 1 in the first big body", 1, Cut{"FETCH 2 (BODY.PEEK[])", 1, 300000}, true},
      {"host 1 as the second folder's big one is asked", 1, Cut{"FETCH 2 (BODY.PEEK[])", 2, 0}, true},
      {"host 1 in the third folder's big body", 1, Cut{"FETCH 2 (BODY.PEEK[])", 3, 600000}, true},
      // Host 1 selects each folder to measure it, then to count it; the
      // third SELECT is the opening sent while INBOX's appends are answered.
      {"host 1 in the second folder's opening, sent early", 1, Cut{"SELECT \"Work\"", 3, 0}, true},
      {"host 2 in the first folder's appends", 2, Cut{"APPEND", 1, 0}},
      {"host 2 in the second folder's appends", 2, Cut{"APPEND", 2, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserLease l1 = lease_spare_user(server_);
    UserLease l2 = lease_spare_user(server_);
    seed(l1.user());

    CuttingRelay relay(server_.host, server_.port, {c.cut});
    const int port1 = c.side == 1 ? relay.port() : server_.port;
    const int port2 = c.side == 2 ? relay.port() : server_.port;
    ProcessResult r = run(l1.user(), port1, l2.user(), port2);
    EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
    // A run that lost an answer says so; one that asked again is exact.
    EXPECT_EQ(r.status == 0, c.recovers) << explain(r);
    if (r.status == 0) {
      EXPECT_EQ(holding(server_, l2.user()), holding(server_, l1.user())) << explain(r);
    }
    for (const std::string& f : list_folders(server_, l2.user())) {
      std::multiset<std::string> got = subjects(server_, l2.user(), f);
      for (const std::string& subject : got) {
        EXPECT_EQ(got.count(subject), 1u) << f << ": " << subject;
        EXPECT_EQ(subject.rfind(f + " ", 0), 0u) << "misfiled in " << f << ": " << subject;
      }
    }

    r = run(l1.user(), server_.port, l2.user(), server_.port);
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(holding(server_, l2.user()), holding(server_, l1.user())) << explain(r);
  }
}

}  // namespace
}  // namespace tidewell::testing
