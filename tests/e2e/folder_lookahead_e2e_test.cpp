// test-label: e2e
// Re-runs where the next folders' openings are in flight while a folder is
// handled: whatever a folder turns out to need after all lands in that
// folder, and a connection cut among the openings sent ahead loses and
// duplicates nothing.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/dovecot.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"

namespace tidewell::testing {
namespace {

const std::vector<std::string> kFolders{"INBOX", "A", "B", "C"};

std::string mail(const std::string& id) {
  return "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + id +
         "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@example.org>\n\nHello.\n";
}

std::string explain(const ProcessResult& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

// Subject -> flags of every message of every folder.
using Holding = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

Holding holding(const ImapServerInfo& s, const std::string& user) {
  Holding out;
  for (const std::string& f : kFolders)
    for (const StoredMessage& m : list_messages(s, user, f)) out[f][subject_of(m.body)] = m.flags;
  return out;
}

class FolderLookaheadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = slash_server();
    ASSERT_TRUE(s);
    server_ = *s;
    dir_ = make_temp_dir("tw-ahead");
  }

  // Folder sizes stay on: they give the counts the look-ahead goes by.
  ProcessResult run(const std::string& user1, int port1, const std::string& user2, int port2,
                    const std::vector<std::string>& extra = {}) const {
    return run_engine(dir_, {&server_, user1}, port1, {&server_, user2}, port2, extra);
  }

  // Two messages in each folder, copied once: every folder's UIDs on host 2
  // are 1 and 2, so a command meant for one folder would find its UIDs in
  // any other.
  void copied_once(const std::string& u1, const std::string& u2) {
    for (const std::string& f : kFolders) {
      if (f != "INBOX") create_folder(server_, u1, f, true);
      seed_message(server_, u1, f, mail(f + "1"));
      seed_message(server_, u1, f, mail(f + "2"));
    }
    ProcessResult r = run(u1, server_.port, u2, server_.port);
    ASSERT_EQ(r.status, 0) << explain(r);
  }

  ImapServerInfo server_;
  std::string dir_;
};

// A folder expected to need nothing still has its flags to bring across or a
// new message: that is done in that folder, though later folders were
// selected meanwhile, and each folder keeps its own line.
TEST_F(FolderLookaheadE2E, WhatAFolderNeedsAfterAllLandsInThatFolder) {
  struct Case {
    const char* what;
    std::string folder;
    bool new_message;  // else a flag change
  } cases[] = {
      {"flags of the first folder", "INBOX", false},
      {"flags of a middle folder", "B", false},
      {"flags of the last folder", "C", false},
      {"a new message in a middle folder", "A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserLease l1 = lease_spare_user(server_);
    UserLease l2 = lease_spare_user(server_);
    copied_once(l1.user(), l2.user());
    if (c.new_message) seed_message(server_, l1.user(), c.folder, mail(c.folder + "3"));
    else replace_flags(server_, l1.user(), c.folder, "1", {"\\Flagged"});

    ProcessResult r = run(l1.user(), server_.port, l2.user(), server_.port, {"--debugimap"});
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(holding(server_, l2.user()), holding(server_, l1.user())) << explain(r);
    // Look-ahead took place: the last folder was asked for before the
    // second folder's turn (a first folder with new mail is no such folder).
    const std::size_t first = r.out.find("Folder 1/4  ");
    const std::size_t second = r.out.find("Folder 2/4  ");
    const std::size_t last = r.out.find("Folder 4/4  ");
    ASSERT_TRUE(first != std::string::npos && second != std::string::npos && last != std::string::npos) << explain(r);
    const std::size_t name_at = last + 13;  // after "Folder 4/4  ["
    const std::string last_name = r.out.substr(name_at, r.out.find(']', name_at) - name_at);
    if (!c.new_message) {
      EXPECT_LT(r.out.find("SELECT \"" + last_name + "\"", first), second) << explain(r);
    }
    // Each folder has its line once.
    for (const std::string& f : kFolders) {
      const std::string line = "/4  [" + f + "] ";
      const std::size_t at = r.out.find(line);
      EXPECT_NE(at, std::string::npos) << line;
      EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << line;
    }
  }
}

// On a re-run with one new message in the last folder, the openings of the
// folders after the first go out while the first is read. A cut of either
// side in one of them loses nothing and copies nothing twice: the run ends
// exact or says it did not succeed, and the next run makes it exact.
TEST_F(FolderLookaheadE2E, CutsAmongTheOpeningsSentAheadLoseAndDuplicateNothing) {
  struct Case {
    const char* what;
    int side;  // the side behind the relay
    Cut cut;
  } cases[] = {
      // Each opening asks for the facts of its folder's messages.
      {"host 1 as the second folder is asked ahead", 1, Cut{"HEADER.FIELDS", 2, 0}},
      {"host 1 in the first answers, openings ahead in flight", 1, Cut{"HEADER.FIELDS", 3, 200}},
      {"host 1 well into the answers read ahead", 1, Cut{"HEADER.FIELDS", 3, 3000}},
      {"host 2 as the second folder is asked ahead", 2, Cut{"HEADER.FIELDS", 2, 0}},
      {"host 2 in an answer read ahead", 2, Cut{"HEADER.FIELDS", 3, 1200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserLease l1 = lease_spare_user(server_);
    UserLease l2 = lease_spare_user(server_);
    copied_once(l1.user(), l2.user());
    seed_message(server_, l1.user(), "C", mail("C3"));
    replace_flags(server_, l1.user(), "B", "2", {"\\Seen"});

    CuttingRelay relay(server_.host, server_.port, {c.cut});
    const int port1 = c.side == 1 ? relay.port() : server_.port;
    const int port2 = c.side == 2 ? relay.port() : server_.port;
    ProcessResult r = run(l1.user(), port1, l2.user(), port2);
    EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
    if (r.status == 0) {
      EXPECT_EQ(holding(server_, l2.user()), holding(server_, l1.user())) << explain(r);
    }
    for (const std::string& f : kFolders) {
      std::multiset<std::string> got = subjects(server_, l2.user(), f);
      for (const std::string& subject : got) EXPECT_EQ(got.count(subject), 1u) << f << ": " << subject;
    }

    r = run(l1.user(), server_.port, l2.user(), server_.port);
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(holding(server_, l2.user()), holding(server_, l1.user())) << explain(r);
  }
}

}  // namespace
}  // namespace tidewell::testing

namespace tidewell::testing {
namespace {

// Times a trace shows the SELECT of `folder` going out, on either side.
std::size_t selects_of(const std::string& out, const std::string& folder) {
  const std::string sent = " SELECT \"" + folder + "\"";
  std::size_t n = 0;
  for (std::size_t at = out.find(sent); at != std::string::npos; at = out.find(sent, at + 1))
    if (at >= 7 && out.compare(out.rfind('\n', at) + 1, 2, "> ") == 0) ++n;
  return n;
}

// The first folder's opening goes out with the folder sizes, before the
// loop knows whether it fits: used where it is what the folder's turn would
// send, sent again where the folder needs more (facts of its messages, a
// subscription, a creation). Either way the copy is exact.
TEST_F(FolderLookaheadE2E, TheFirstFolderIsOpenedWithTheSizesWhereThatFits) {
  struct Case {
    const char* what;
    std::string first;     // the first folder of the loop
    std::size_t selects;   // its SELECTs: sizes, count, guessed opening, and any sent again
  } cases[] = {
      {"empty on both sides: used", "A", 2 + 1 + 2},
      {"unsubscribed on host 2: opened again", "A", 2 + 1 + 2 + 2},
      {"a new message on host 1: opened again with its facts", "A", 2 + 1 + 2 + 2},
      {"new on host 2: host 1's used, host 2's after the creation", "0first", 2 + 1 + 1 + 1},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    UserLease l1 = lease_spare_user(server_);
    UserLease l2 = lease_spare_user(server_);
    create_folder(server_, l1.user(), "A", true);
    create_folder(server_, l1.user(), "B", true);
    seed_message(server_, l1.user(), "B", mail("B1"));
    ProcessResult r = run(l1.user(), server_.port, l2.user(), server_.port);
    ASSERT_EQ(r.status, 0) << explain(r);
    if (k == 1) set_subscribed(server_, l2.user(), "A", false);
    if (k == 2) seed_message(server_, l1.user(), "A", mail("A1"));
    if (k == 3) create_folder(server_, l1.user(), "0first", true);

    r = run(l1.user(), server_.port, l2.user(), server_.port, {"--debugimap", "--nofoldersizesatend"});
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(selects_of(r.out, c.first), c.selects) << explain(r);
    EXPECT_NE(r.out.find("Folder 1/" + std::to_string(k == 3 ? 4 : 3) + "  [" + c.first + "]"), std::string::npos)
        << explain(r);
    for (const std::string& f : {c.first, std::string("B")}) {
      std::multiset<std::string> want, got;
      for (const StoredMessage& m : list_messages(server_, l1.user(), f)) want.insert(subject_of(m.body));
      for (const StoredMessage& m : list_messages(server_, l2.user(), f)) got.insert(subject_of(m.body));
      EXPECT_EQ(got, want) << f;
    }
    const std::vector<std::string> subscribed = list_folders(server_, l2.user(), true);
    EXPECT_NE(std::find(subscribed.begin(), subscribed.end(), c.first), subscribed.end()) << explain(r);
  }
}

}  // namespace
}  // namespace tidewell::testing
