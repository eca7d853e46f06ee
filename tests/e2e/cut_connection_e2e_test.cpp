// test-label: e2e
// Whole runs whose connection is cut at a chosen point by a relay in front
// of the local Dovecot servers: a lost answer never turns into misfiled,
// deleted or duplicated mail, and never into a run that reads as a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/cutting_relay.hpp"
#include "support/dovecot.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"

namespace tidewell::testing {
namespace {

std::string mail(const std::string& id, const std::string& subject) {
  return "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + subject +
         "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@example.org>\n\nHello.\n";
}

std::set<std::string> folder_set(const ImapServerInfo& s, const std::string& user) {
  std::vector<std::string> v = list_folders(s, user);
  return {v.begin(), v.end()};
}

std::string explain(const ProcessResult& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

// One side of a run: the account, reached through `port` (a relay's or the server's own).
struct Side {
  const ImapServerInfo* server;
  std::string user;
  int port;
};

// How a cut run ends: with status 0, without, or either way where both are
// honest (what the cut costs depends on which answers had come before it).
enum class Ends { success, failure, either };

class CutConnectionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = slash_server();
    auto d = dot_server();
    ASSERT_TRUE(s && d);
    slash_ = *s;
    dot_ = *d;
    dir_ = make_temp_dir("tw-cut");
  }

  ProcessResult run(const Side& a1, const Side& a2, const std::vector<std::string>& extra, bool sizes = false) const {
    std::vector<std::string> words;
    if (!sizes) words = {"--nofoldersizes", "--nofoldersizesatend"};
    words.insert(words.end(), extra.begin(), extra.end());
    return run_engine(dir_, {a1.server, a1.user}, a1.port, {a2.server, a2.user}, a2.port, words);
  }

  // Host 1's INBOX ("in one") and Work (`work_before` messages) are copied
  // once, gain "in two" and `work_after` more, and are copied again with
  // `side` behind a relay that cuts as `cut` says. That run ends as `ends`
  // says, and with status 0 only when exact; it copies nothing twice, and
  // the run after it makes host 2 exact.
  void cut_rerun(int side, const Cut& cut, Ends ends, const std::vector<std::string>& extra, bool sizes,
                 std::size_t work_before, std::size_t work_after) const {
    static const char* const kNth[] = {"one", "two", "three", "four"};
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    create_folder(slash_, l1.user(), "Work", true);
    seed_message(slash_, l1.user(), "INBOX", mail("i1", "in one"));
    std::multiset<std::string> work;
    for (std::size_t k = 0; k < work_before + work_after; ++k) {
      if (k == work_before) {
        const Side d1{&slash_, l1.user(), slash_.port}, d2{&slash_, l2.user(), slash_.port};
        ProcessResult r = run(d1, d2, {}, sizes);
        ASSERT_EQ(r.status, 0) << explain(r);
        seed_message(slash_, l1.user(), "INBOX", mail("i2", "in two"));
      }
      const std::string subject = std::string("work ") + kNth[k];
      seed_message(slash_, l1.user(), "Work", mail("w" + std::to_string(k + 1), subject));
      work.insert(subject);
    }
    const std::multiset<std::string> inbox{"in one", "in two"};
    const Side direct1{&slash_, l1.user(), slash_.port}, direct2{&slash_, l2.user(), slash_.port};

    CuttingRelay relay(slash_.host, slash_.port, {cut});
    const Side cut_side{&slash_, side == 1 ? l1.user() : l2.user(), relay.port()};
    ProcessResult r = side == 1 ? run(cut_side, direct2, extra, sizes) : run(direct1, cut_side, extra, sizes);
    EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
    if (ends != Ends::either) {
      EXPECT_EQ(r.status == 0, ends == Ends::success) << explain(r);
    }
    for (const char* folder : {"INBOX", "Work"}) {
      std::multiset<std::string> got = subjects(slash_, l2.user(), folder);
      for (const std::string& subject : got) EXPECT_EQ(got.count(subject), 1u) << folder << ": " << subject;
    }
    if (r.status == 0) {
      EXPECT_EQ(subjects(slash_, l2.user(), "INBOX"), inbox) << explain(r);
      EXPECT_EQ(subjects(slash_, l2.user(), "Work"), work) << explain(r);
    }

    r = run(direct1, direct2, {}, sizes);
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(subjects(slash_, l2.user(), "INBOX"), inbox) << explain(r);
    EXPECT_EQ(subjects(slash_, l2.user(), "Work"), work) << explain(r);
  }

  ImapServerInfo slash_;
  ImapServerInfo dot_;
  std::string dir_;
};

// Host 2 ("/") loses its connection in the middle of its first folder
// listing. Its folders and their mail stay where they are, nothing is filed
// under a guessed separator, and the run does not end as a success.
TEST_F(CutConnectionE2E, Host2CutDuringItsFirstListingMisfilesAndDeletesNothing) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  seed_message(slash_, l1.user(), "Archive/2023", mail("a1", "one"));
  seed_message(slash_, l1.user(), "Archive/2023", mail("a2", "two"));
  seed_message(slash_, l2.user(), "Archive/2023", mail("a1", "one"));
  seed_message(slash_, l2.user(), "Old", mail("o1", "old"));
  const std::set<std::string> before = folder_set(slash_, l2.user());

  CuttingRelay relay(slash_.host, slash_.port, {Cut{"LIST \"\" *", 1, 20}});
  ProcessResult r = run({&slash_, l1.user(), slash_.port}, {&slash_, l2.user(), relay.port()}, {"--delete2folders"});

  EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
  EXPECT_NE(r.status, 0) << explain(r);
  EXPECT_EQ(folder_set(slash_, l2.user()), before) << explain(r);
  EXPECT_EQ(subjects(slash_, l2.user(), "Old"), (std::multiset<std::string>{"old"}));
  std::multiset<std::string> archive = subjects(slash_, l2.user(), "Archive/2023");
  EXPECT_TRUE(archive.count("one")) << explain(r);
  EXPECT_EQ(r.out.find("Deleting folder ["), std::string::npos) << explain(r);
}

// Host 1 ("/") loses its connection during separator detection, host 2 is
// a "." server with the prefix "INBOX.": the mapping never rests on a guess,
// so the real INBOX.Archive.2023 and its child keep their mail.
TEST_F(CutConnectionE2E, Host1CutDuringSeparatorDetectionMisfilesAndDeletesNothing) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(dot_);
  seed_message(slash_, l1.user(), "Archive/2023", mail("a1", "one"));
  seed_message(slash_, l1.user(), "Archive/2023/Q1", mail("q1", "quarter"));
  seed_message(dot_, l2.user(), "INBOX.Archive.2023", mail("a1", "one"));
  seed_message(dot_, l2.user(), "INBOX.Archive.2023.Q1", mail("q1", "quarter"));
  const std::set<std::string> before = folder_set(dot_, l2.user());

  CuttingRelay relay(slash_.host, slash_.port, {Cut{"LIST \"\" %", 1, 0}});
  ProcessResult r = run({&slash_, l1.user(), relay.port()}, {&dot_, l2.user(), dot_.port}, {"--delete2folders"});

  EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
  EXPECT_NE(r.status, 0) << explain(r);
  EXPECT_EQ(folder_set(dot_, l2.user()), before) << explain(r);
  EXPECT_EQ(subjects(dot_, l2.user(), "INBOX.Archive.2023"), (std::multiset<std::string>{"one"}));
  EXPECT_EQ(subjects(dot_, l2.user(), "INBOX.Archive.2023.Q1"), (std::multiset<std::string>{"quarter"}));
}

// Host 1's folder listing is cut: never "found 0 folders" and a success.
// The run counts the failure with its reason and, having listed again on a
// fresh connection, copies the mail; no host-2 folder is deleted.
TEST_F(CutConnectionE2E, Host1ListingCutIsCountedAndNeverReadAsNoFolders) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  seed_message(slash_, l1.user(), "Work", mail("w1", "work"));
  seed_message(slash_, l2.user(), "Elsewhere", mail("e1", "kept"));

  CuttingRelay relay(slash_.host, slash_.port, {Cut{"LIST \"\" *", 1, 0}});
  ProcessResult r = run({&slash_, l1.user(), relay.port()}, {&slash_, l2.user(), slash_.port}, {"--delete2folders"});

  EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
  EXPECT_NE(r.status, 0) << explain(r);
  EXPECT_EQ(r.out.find("Host1: found 0 folders."), std::string::npos) << explain(r);
  EXPECT_NE((r.out + r.err).find("Host1: could not list folders: "), std::string::npos) << explain(r);
  EXPECT_EQ(subjects(slash_, l2.user(), "Work"), (std::multiset<std::string>{"work"})) << explain(r);
  EXPECT_EQ(subjects(slash_, l2.user(), "Elsewhere"), (std::multiset<std::string>{"kept"})) << explain(r);
}

// --justfolders after a cut listing: the folders listed on a fresh
// connection, and the failure in the status.
TEST_F(CutConnectionE2E, JustfoldersAfterACutListingListsAgainAndFails) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  seed_message(slash_, l1.user(), "Work", mail("w1", "work"));
  CuttingRelay relay(slash_.host, slash_.port, {Cut{"LIST \"\" *", 1, 0}});
  ProcessResult r = run({&slash_, l1.user(), relay.port()}, {&slash_, l2.user(), slash_.port}, {"--justfolders"});
  EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
  EXPECT_EQ(r.status, 111) << explain(r);
  EXPECT_NE(r.out.find("Host1: found 2 folders."), std::string::npos) << explain(r);
  EXPECT_NE(r.out.find("++++ End (--justfolders)"), std::string::npos) << explain(r);
}

// The folder sizes of host 1 alone: a cut listing is no account without
// folders.
TEST_F(CutConnectionE2E, Host1AloneListingCutIsNoSuccess) {
  UserLease l1 = lease_spare_user(slash_);
  seed_message(slash_, l1.user(), "Work", mail("w1", "work"));
  CuttingRelay relay(slash_.host, slash_.port, {Cut{"LIST \"\" *", 1, 0}});
  ProcessOptions o;
  o.cwd = dir_;
  o.set_env["HOME"] = dir_;
  o.unset_env = {"TIDEWELL_PASSWORD1", "TIDEWELL_PASSWORD2"};
  ProcessResult r = run_process({tidewell_bin(), "--host1", slash_.host, "--port1", std::to_string(relay.port()),
                                 "--user1", l1.user(), "--password1", password_of(l1.user()), "--nossl1", "--notls1",
                                 "--justfoldersizes"},
                                o);
  EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
  EXPECT_NE(r.status, 0) << explain(r);
  EXPECT_NE((r.out + r.err).find("Host1: could not list folders: "), std::string::npos) << explain(r);
}

// On a re-run each side's SELECT and search (and the facts of a small
// folder's messages) are in flight together, and host 1's first facts go
// out before host 2's index is read. A cut of either side at any of these
// points loses nothing and copies nothing twice: the run either ends exact
// or says it did not succeed, and the next run makes it exact.
TEST_F(CutConnectionE2E, CutsAmongTheFolderCommandsInFlightLoseAndDuplicateNothing) {
  struct Case {
    const char* what;
    int side;  // the side behind the relay
    Cut cut;
    Ends ends;  // success: the folder is copied on a connection opened again
    std::vector<std::string> extra;
  } cases[] = {
      // Host 1 selects each folder once to count its messages first.
      {"host 1 at its SELECT", 1, Cut{"SELECT \"Work\"", 2, 0}, Ends::success, {}},
      {"host 1 in its SELECT's answer", 1, Cut{"SELECT \"Work\"", 2, 40}, Ends::success, {}},
      {"host 2 at its SELECT", 2, Cut{"SELECT \"Work\"", 1, 0}, Ends::success, {}},
      {"host 1 in the facts asked with its SELECT", 1, Cut{"HEADER.FIELDS", 2, 100}, Ends::success, {}},
      // Only a search of every message has the facts asked with the SELECT.
      {"host 1 in its first facts sent ahead", 1, Cut{"HEADER.FIELDS", 2, 100}, Ends::success,
       {"--search1", "UNDELETED"}},
      // Host 2's folder sizes are not measured: its index is asked alone.
      {"host 2 in its index", 2, Cut{"HEADER.FIELDS", 2, 0}, Ends::failure, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cut_rerun(c.side, c.cut, c.ends, c.extra, false, 2, 2);
  }
}

// With the folder sizes, what follows them goes out before their answers:
// host 1's keep-alive and message count, host 2's keep-alive and relisting,
// and at the end both goodbyes. A cut at any of these loses nothing and
// copies nothing twice; a relisting that failed is counted. Host 2's first
// opening goes out right behind its relisting: cut there, the run fails
// when the relisting is still unanswered (the relay holds its answers back
// to make sure) and may succeed when the relisting was answered in time.
TEST_F(CutConnectionE2E, CutsAmongTheQuestionsSentWithTheSizesLoseAndDuplicateNothing) {
  struct Case {
    const char* what;
    int side;  // the side behind the relay
    Cut cut;
    Ends ends;
  } cases[] = {
      {"host 1 at its keep-alive", 1, Cut{"NOOP", 1, 0}, Ends::success},
      {"host 1 at its count", 1, Cut{"SELECT \"Work\"", 2, 0}, Ends::success},
      {"host 1 in its count's answer", 1, Cut{"SELECT \"Work\"", 2, 60}, Ends::success},
      {"host 2 at its keep-alive", 2, Cut{"NOOP", 1, 0}, Ends::failure},
      {"host 2 in its relisting", 2, Cut{"LSUB", 1, 30}, Ends::failure},
      {"host 1 at the first folder's opening", 1, Cut{"SELECT \"INBOX\"", 3, 0}, Ends::success},
      {"host 2 at the first folder's opening, its relisting unanswered", 2, Cut{"SELECT \"INBOX\"", 2, 0, "NOOP"},
       Ends::failure},
      {"host 2 at the first folder's opening", 2, Cut{"SELECT \"INBOX\"", 2, 0}, Ends::either},
      {"host 1 in the final sizes", 1, Cut{"SELECT \"Work\"", 4, 0}, Ends::success},
      {"host 2 at its goodbye", 2, Cut{"LOGOUT", 1, 0}, Ends::success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cut_rerun(c.side, c.cut, c.ends, {}, true, 1, 2);
  }
}

// What follows `start` on each line of `out` that holds it.
std::vector<std::string> rests_after(const std::string& out, const std::string& start) {
  std::vector<std::string> rests;
  for (std::size_t p = out.find(start); p != std::string::npos; p = out.find(start, p + 1)) {
    const std::size_t from = p + start.size();
    rests.push_back(out.substr(from, out.find('\n', from) - from));
  }
  return rests;
}

// One side's connection is cut while the closing folder sizes are measured:
// the relay holds back every answer from their first FETCH on and cuts at
// the goodbye sent right behind them. The table opens the side again once
// and shows its real counts; when the new connection fails too, it says the
// side's sizes could not be read, never "does not exist yet" or a total of
// 0. All mail was copied before: the status is 0 either way.
TEST_F(CutConnectionE2E, CutDuringTheClosingSizesIsMeasuredAgainOrSaidUnread) {
  struct Case {
    const char* what;
    int side;          // the side behind the relay
    bool opens_again;  // the relay lets the second connection through
  } cases[] = {
      {"host 2, opened again", 2, true},
      {"host 2, not opened again", 2, false},
      {"host 1, opened again", 1, true},
      {"host 1, not opened again", 1, false},
  };
  const std::string unread = "could not be read (connection lost)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    seed_message(slash_, l1.user(), "INBOX", mail("i1", "in one"));
    seed_message(slash_, l1.user(), "INBOX", mail("i2", "in two"));
    seed_message(slash_, l1.user(), "Work", mail("w1", "work one"));
    std::vector<Cut> cuts{Cut{"LOGOUT", 1, 0, "1:* (RFC822.SIZE)"}};
    if (!c.opens_again) cuts.push_back(Cut{"", 1, 0});
    CuttingRelay relay(slash_.host, slash_.port, cuts);
    const Side direct1{&slash_, l1.user(), slash_.port}, direct2{&slash_, l2.user(), slash_.port};
    const Side cut_side{&slash_, c.side == 1 ? l1.user() : l2.user(), relay.port()};
    // Without the sizes before the copy, the closing ones send the first FETCH of sizes.
    const std::vector<std::string> extra{"--nofoldersizes"};
    ProcessResult r = c.side == 1 ? run(cut_side, direct2, extra, true) : run(direct1, cut_side, extra, true);

    EXPECT_EQ(relay.cuts_made(), cuts.size()) << explain(r);
    EXPECT_EQ(relay.connections(), 2u) << explain(r);
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(subjects(slash_, l2.user(), "INBOX"), (std::multiset<std::string>{"in one", "in two"}));
    EXPECT_EQ(subjects(slash_, l2.user(), "Work"), (std::multiset<std::string>{"work one"}));
    EXPECT_EQ(r.out.find("does not exist yet"), std::string::npos) << explain(r);
    const std::string cut_host = "Host" + std::to_string(c.side);
    const std::string other_host = "Host" + std::to_string(3 - c.side);
    const std::vector<std::string> counted = {std::string(23, ' ') + "3 messages"};
    EXPECT_EQ(rests_after(r.out, other_host + " Nb messages:"), counted) << explain(r);
    const std::vector<std::string> rows = rests_after(r.out, cut_host + " folder ");
    ASSERT_EQ(rows.size(), 2u) << explain(r);
    if (c.opens_again) {
      EXPECT_EQ(rests_after(r.out, cut_host + " Nb messages:"), counted) << explain(r);
      EXPECT_NE(rows[0].find("Messages:     2 "), std::string::npos) << rows[0];
      EXPECT_NE(rows[1].find("Messages:     1 "), std::string::npos) << rows[1];
      EXPECT_EQ(rests_after(r.out, "Host2-Host1 ").size(), 2u) << explain(r);
    } else {
      EXPECT_EQ(rests_after(r.out, cut_host + " Nb messages:"), std::vector<std::string>{" " + unread})
          << explain(r);
      EXPECT_EQ(rests_after(r.out, cut_host + " Total size:"), std::vector<std::string>{" " + unread})
          << explain(r);
      for (const std::string& row : rows) EXPECT_EQ(row.substr(row.size() - unread.size()), unread) << row;
      EXPECT_EQ(rests_after(r.out, "Host2-Host1 ").size(), 0u) << explain(r);
      // Said as what it is, not as a failure of the run.
      EXPECT_EQ(rests_after(r.out, cut_host + ": could not connect again for the closing folder sizes: ").size(), 1u)
          << explain(r);
    }
    EXPECT_EQ(r.out.find(cut_host + " failure:"), std::string::npos) << explain(r);
  }
}

// Host 2 is cut during the deletions of --delete2: before the answer to a
// STORE, inside it, at a later STORE, at and inside the EXPUNGE's answer.
// The run finishes them on a new connection, or says it did not; the
// messages host 1 lacks are never left flagged under a successful status,
// the message both have always stays, and a re-run leaves host 2 exact.
TEST_F(CutConnectionE2E, CutsDuringDelete2NeverEndAsASuccessWithMessagesLeft) {
  const std::string store = "+FLAGS.SILENT (\\Deleted)";
  const Cut cuts[] = {
      {store, 1, 0}, {store, 1, 4}, {store, 2, 0}, {store, 2, 9}, {"EXPUNGE", 1, 0}, {"EXPUNGE", 1, 14},
  };
  const std::multiset<std::string> exact{"keep one", "keep two"};
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.client_text + " #" + std::to_string(cut.occurrence) + " +" + std::to_string(cut.server_bytes));
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    for (const char* id : {"k1", "k2"}) {
      const std::string subject = std::string("keep ") + (id[1] == '1' ? "one" : "two");
      seed_message(slash_, l1.user(), "INBOX", mail(id, subject));
      seed_message(slash_, l2.user(), "INBOX", mail(id, subject));
    }
    seed_message(slash_, l2.user(), "INBOX", mail("x1", "extra one"));
    seed_message(slash_, l2.user(), "INBOX", mail("x2", "extra two"));
    const Side direct1{&slash_, l1.user(), slash_.port}, direct2{&slash_, l2.user(), slash_.port};

    CuttingRelay relay(slash_.host, slash_.port, {cut});
    ProcessResult r = run(direct1, {&slash_, l2.user(), relay.port()}, {"--delete2", "--folder", "INBOX"});
    EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
    const std::multiset<std::string> got = subjects(slash_, l2.user(), "INBOX");
    if (r.status == 0) {
      EXPECT_EQ(got, exact) << explain(r);
    }
    // Finished on the new connection.
    EXPECT_EQ(got, exact) << explain(r);
    for (const char* kept : {"keep one", "keep two"}) EXPECT_EQ(got.count(kept), 1u) << explain(r);

    r = run(direct1, direct2, {"--delete2", "--folder", "INBOX"});
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(subjects(slash_, l2.user(), "INBOX"), exact) << explain(r);
  }
}

}  // namespace
}  // namespace tidewell::testing
