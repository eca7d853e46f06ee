// test-label: e2e
// First copies into folders new on host 2, nested ones among them, whose
// paths are listed together with host 1's opening and created together
// with their opening: a connection cut at any point of a creation never
// leaves mail twice, misfiled or lost, nor a subscription without its
// folder, and a re-run leaves host 2 exact. A host-1 folder that cannot be
// selected after its host-2 paths were listed creates nothing.
#include <gtest/gtest.h>

#include <algorithm>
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

std::string mail(const std::string& id) {
  return "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + id +
         "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@example.org>\n\nHello.\n";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string explain(const ProcessResult& r) { return "status " + std::to_string(r.status) + "\n" + r.out + r.err; }

// Folder -> subject -> flags, sorted.
using Holding = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

class NewFoldersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = slash_server();
    ASSERT_TRUE(s);
    server_ = *s;
    dir_ = make_temp_dir("tw-newfolders");
  }

  ProcessResult run(const std::string& user1, int port1, const std::string& user2, int port2) const {
    return run_engine(dir_, {&server_, user1}, port1, {&server_, user2}, port2, {"--nofoldersizes", "--nofoldersizesatend"});
  }

  // Host 1: nested folders with flagged mail, all subscribed.
  Holding seed(const std::string& user) const {
    const std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>> mail_of = {
        {"INBOX", {{"in1", {"\\Seen"}}}},
        {"Archive/2023", {{"a1", {}}, {"a2", {"\\Seen", "\\Flagged"}}}},
        {"Projects/Harbour", {{"p1", {"\\Answered"}}, {"p2", {}}}},
        {"Projects/Harbour/Q1", {{"q1", {"\\Seen"}}}},
    };
    Holding want;
    for (const auto& [folder, messages] : mail_of) {
      if (folder != "INBOX") create_folder(server_, user, folder, true);
      for (const auto& [id, flags] : messages) {
        seed_message(server_, user, folder, mail(id), flags);
        want[folder][id] = sorted(flags);
      }
    }
    return want;
  }

  // What host 2 holds in the folders of `want`; a folder it lacks is left out.
  Holding holding(const std::string& user, const Holding& want) const {
    std::set<std::string> there;
    for (const std::string& f : list_folders(server_, user)) there.insert(f);
    Holding out;
    for (const auto& [folder, messages] : want) {
      if (!there.count(folder)) continue;
      std::map<std::string, std::vector<std::string>>& got = out[folder];
      for (const StoredMessage& m : list_messages(server_, user, folder)) {
        const std::string id = subject_of(m.body);
        EXPECT_FALSE(got.count(id)) << folder << ": " << id << " twice";
        got[id] = sorted(m.flags);
      }
    }
    return out;
  }

  // Every subscription names a folder host 2 has.
  void subscriptions_have_folders(const std::string& user) const {
    std::set<std::string> folders;
    for (const std::string& f : list_folders(server_, user)) folders.insert(f);
    for (const std::string& f : list_folders(server_, user, true)) EXPECT_TRUE(folders.count(f)) << f;
  }

  ImapServerInfo server_;
  std::string dir_;
};

// Host 2 cut among the LISTs of a new folder's paths, among its CREATEs and
// among the SUBSCRIBE, SELECT and search sent behind them. What was lost is
// asked again on a new connection in the same run, as a cut CREATE always
// was: the run ends as a success with everything copied once, in its
// folder, with its flags, and a re-run finds nothing to do. A folder's
// LISTs go out behind the appends of the folder before it: a cut there,
// with INBOX's append still unanswered (the relay holds its answer back),
// loses that answer too, which the run counts; nothing is copied twice and
// the re-run makes host 2 exact.
TEST_F(NewFoldersE2E, CutsDuringTheCreationOfNestedFoldersLoseAndDuplicateNothing) {
  struct Case {
    Cut cut;
    std::string failure;  // the counted failure of a run that does not succeed; empty: a success
  } cases[] = {
      {{"LIST \"\" \"Archive\"", 1, 0}, ""},
      {{"LIST \"\" \"Projects/Harbour\"", 1, 30, "APPEND \"INBOX\""}, "could not append msg INBOX/1 "},
      {{"CREATE \"Archive\"", 1, 0}, ""},
      {{"CREATE \"Projects/Harbour\"", 1, 40}, ""},
      {{"SELECT \"Projects/Harbour\"", 1, 120}, ""},
      {{"UID SEARCH ALL", 1, 200}, ""},
      {{"CREATE \"Projects/Harbour/Q1\"", 1, 0}, ""},
  };
  for (const Case& c : cases) {
    const Cut& cut = c.cut;
    SCOPED_TRACE(cut.client_text + " +" + std::to_string(cut.server_bytes) + " held from " + cut.hold_from);
    UserLease l1 = lease_spare_user(server_);
    UserLease l2 = lease_spare_user(server_);
    const Holding want = seed(l1.user());

    CuttingRelay relay(server_.host, server_.port, {cut});
    ProcessResult r = run(l1.user(), server_.port, l2.user(), relay.port());
    EXPECT_EQ(relay.cuts_made(), 1u) << explain(r);
    EXPECT_EQ(r.status == 0, c.failure.empty()) << explain(r);
    if (c.failure.empty()) {
      EXPECT_EQ(holding(l2.user(), want), want) << explain(r);
    } else {
      EXPECT_NE(r.out.find(c.failure), std::string::npos) << explain(r);
    }
    subscriptions_have_folders(l2.user());

    r = run(l1.user(), server_.port, l2.user(), server_.port);
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(holding(l2.user(), want), want) << explain(r);
    subscriptions_have_folders(l2.user());
    EXPECT_EQ(r.out.find("Created folder"), std::string::npos) << explain(r);
  }
}

// Host 2's LISTs for "Archive/2023" go out with host 1's SELECT, which
// then fails for good: nothing is created on host 2 for it, the failure is
// counted, the next folders are copied, and a re-run copies it.
TEST_F(NewFoldersE2E, HostOneFolderThatDoesNotSelectCreatesNothing) {
  UserLease l1 = lease_spare_user(server_);
  UserLease l2 = lease_spare_user(server_);
  const Holding want = seed(l1.user());
  // The first SELECT is the count's; the loop's is cut, and so is the
  // connection opened to ask it again.
  CuttingRelay relay(server_.host, server_.port, {Cut{"SELECT \"Archive/2023\"", 2, 0}, Cut{"", 1, 0}});
  ProcessResult r = run(l1.user(), relay.port(), l2.user(), server_.port);
  EXPECT_NE(r.status, 0) << explain(r);
  EXPECT_NE(r.out.find("Could not select: Host1 [Archive/2023]"), std::string::npos) << explain(r);
  EXPECT_EQ(r.out.find("Created folder [Archive/2023] on host2"), std::string::npos) << explain(r);
  const std::vector<std::string> folders = list_folders(server_, l2.user());
  EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()).count("Archive/2023"), 0u) << explain(r);
  Holding copied = holding(l2.user(), want);
  for (const char* folder : {"INBOX", "Projects/Harbour", "Projects/Harbour/Q1"})
    EXPECT_EQ(copied[folder], want.at(folder)) << folder << "\n" << explain(r);
  subscriptions_have_folders(l2.user());

  r = run(l1.user(), server_.port, l2.user(), server_.port);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_EQ(holding(l2.user(), want), want) << explain(r);
}

}  // namespace
}  // namespace tidewell::testing
