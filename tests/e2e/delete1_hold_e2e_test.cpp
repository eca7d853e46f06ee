// test-label: e2e
// Whole --delete1 runs where another client marked a host-2 copy \Deleted:
// no expunge of host 2 takes it while host 1 keeps its original, whatever
// narrows the searches, maps two host-1 folders into one, or filters the
// messages; the held expunge is a counted error that says why and what
// clears it, and a run without the cause clears it. An empty host-1 folder
// holds nothing back.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

std::string mail(const std::string& id, std::size_t pad = 0) {
  return "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + id +
         "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@example.org>\n\nHello.\n" +
         std::string(pad, 'p') + "\n";
}

// A folder's messages by Subject, with their flags.
std::map<std::string, std::set<std::string>> flags_by_subject(const Account& a, const std::string& folder) {
  std::map<std::string, std::set<std::string>> out;
  for (const StoredMessage& m : list_messages(*a.server, a.user, folder))
    out[subject_of(m.body)] = {m.flags.begin(), m.flags.end()};
  return out;
}

// Another client marks the message `subject` of `folder` \Deleted.
void mark_deleted(const Account& a, const std::string& folder, const std::string& subject) {
  for (const StoredMessage& m : list_messages(*a.server, a.user, folder)) {
    if (subject_of(m.body) != subject) continue;
    std::vector<std::string> flags = m.flags;
    flags.push_back("\\Deleted");
    replace_flags(*a.server, a.user, folder, m.uid, flags);
  }
}

const std::string HELD = "Host2: folder [INBOX] not expunged (--delete1): ";
const std::string CANNOT_TELL = "carries \\Deleted: the pass cannot tell which host2 messages are such copies, as ";

class Delete1HoldE2E : public TwoServerE2E {
 protected:
  // A run that must hold: one counted error, the held line as `line`.
  void expect_held(const ProcessResult& r, const std::string& line) {
    EXPECT_EQ(r.status, 111) << explain(r);
    EXPECT_EQ(lines_with(r.out, "Detected 1 errors").size(), 1u) << r.out;
    EXPECT_EQ(lines_with(r.out, "not expunged (--delete1)"), std::vector<std::string>{line}) << r.out;
  }
  void expect_clear(const ProcessResult& r) {
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(lines_with(r.out, "Detected 0 errors").size(), 1u) << r.out;
    EXPECT_TRUE(lines_with(r.out, "not expunged").empty()) << r.out;
  }
};

// --search narrows host 2's search too, so the marked copy of a 2021
// message is never among what the pass reads there; --search1 narrows
// host 1's alone. Either way the pass cannot tell whether a marked message
// copies one host 1 keeps. What --delete2 marks itself (the copies of
// host-1 messages outside --search1) goes when nothing else holds.
TEST_F(Delete1HoldE2E, NarrowedSearches) {
  const std::time_t y2021 = 1620000000, y2023 = 1690000000;
  struct Case {
    const char* name;
    std::vector<std::string> narrowing;
    bool marked;                       // the copy of m21a marked by another client
    std::string held;                  // the held line; empty: none
    std::set<std::string> left;        // host 2's INBOX afterwards
    std::string again = held;          // the held line of the same run once more
  } cases[] = {
      {"--search", {"--search", "SINCE 1-Jan-2022"}, true,
       HELD + "1 message that may copy one host1 keeps " + CANNOT_TELL +
           "it meets only the host1 messages --search selects, and it reads only the host2 messages --search "
           "selects (a run without --search tells them apart)",
       {"m21a", "m21b", "m23a", "m23b"}},
      {"--search1", {"--search1", "SINCE 1-Jan-2022"}, true,
       HELD + "1 message that may copy one host1 keeps " + CANNOT_TELL +
           "it meets only the host1 messages --search1 selects (a run without --search1 tells them apart)",
       {"m21a", "m21b", "m23a", "m23b"},
       // What --delete2 marked and could not expunge is no mark of that run.
       HELD + "2 messages that may copy ones host1 keeps carry \\Deleted: the pass cannot tell which host2 "
              "messages are such copies, as it meets only the host1 messages --search1 selects (a run without "
              "--search1 tells them apart)"},
      {"--search1, nothing marked: --delete2 deletes the copies outside it", {"--search1", "SINCE 1-Jan-2022"},
       false, "", {"m23a", "m23b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    for (const char* id : {"m21a", "m21b"}) seed_message(slash_, a1.user, "INBOX", mail(id), {}, y2021);
    for (const char* id : {"m23a", "m23b"}) seed_message(slash_, a1.user, "INBOX", mail(id), {}, y2023);
    ASSERT_EQ(run(a1, a2, {"--folder", "INBOX"}).status, 0);
    if (c.marked) mark_deleted(a2, "INBOX", "m21a");

    std::vector<std::string> extra{"--folder", "INBOX", "--delete1", "--delete2"};
    extra.insert(extra.end(), c.narrowing.begin(), c.narrowing.end());
    ProcessResult r = run(a1, a2, extra);
    if (c.held.empty()) expect_clear(r);
    else expect_held(r, c.held);
    std::set<std::string> left;
    for (const auto& [subject, flags] : flags_by_subject(a2, "INBOX")) left.insert(subject);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(flags_by_subject(a1, "INBOX").size(), 4u);
    if (c.held.empty()) continue;

    // Nothing clears it while the search is narrowed; a run over the whole
    // folder takes \Deleted off the copy and expunges nothing of host 1's.
    expect_held(run(a1, a2, extra), c.again);
    expect_clear(run(a1, a2, {"--folder", "INBOX", "--delete1", "--delete2"}));
    std::map<std::string, std::set<std::string>> want;
    for (const char* id : {"m21a", "m21b", "m23a", "m23b"}) want[id] = {};
    EXPECT_EQ(flags_by_subject(a2, "INBOX"), want);
  }
}

// Projects/Deep and Work both fill host 2's Projects/Deep. The hold belongs
// to that host-2 folder for the whole run: the later pass, whose own
// messages are all in order, does not expunge it either. The merged folder
// is found without --delete2, so the pass into it never takes a marked
// message for a stranger because its own host-1 folder lacks it.
TEST_F(Delete1HoldE2E, HostTwoFolderFedByTwoHostOneFolders) {
  const std::vector<std::string> mapping = {"--folder", "Projects/Deep", "--folder", "Work", "--regextrans2",
                                            "s|^Work$|Projects/Deep|"};
  const std::string held = "Host2: folder [Projects/Deep] not expunged (--delete1): ";
  const std::string later = held + "held since the pass of host1 folder [Projects/Deep]";
  const std::string merged =
      held + "1 message that may copy one host1 keeps " + CANNOT_TELL +
      "host1 folders [Projects/Deep] [Work] all fill this folder (a run expunges it once no message there carries "
      "\\Deleted: a flag update takes it off the copies of host1's messages, and any other marked message is yours "
      "to expunge with another client)";
  struct Case {
    const char* name;
    std::string marked;  // the subject of the copy another client marks; empty: none
    bool noresyncflags;
    std::string held;    // the counted line; empty: none
  } cases[] = {
      {"the first pass's copy, --noresyncflags", "p1", true,
       held + "1 copy of a message host1 keeps carries \\Deleted: --noresyncflags leaves host2's flags as they are "
              "(a run without --noresyncflags takes it off)"},
      {"the later pass's copy, --noresyncflags", "w1", true, merged},
      {"the later pass's copy, its flag update takes the mark off", "w1", false, merged},
      {"nothing marked", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    seed_message(slash_, a1.user, "Projects/Deep", mail("p1"));
    seed_message(slash_, a1.user, "Work", mail("w1"));
    ASSERT_EQ(run(a1, a2, mapping).status, 0);
    ASSERT_EQ(flags_by_subject(a2, "Projects/Deep").size(), 2u);
    if (!c.marked.empty()) mark_deleted(a2, "Projects/Deep", c.marked);

    std::vector<std::string> extra = mapping;
    for (const char* w : {"--delete1", "--expunge2"}) extra.push_back(w);
    if (c.noresyncflags) extra.push_back("--noresyncflags");
    ProcessResult r = run(a1, a2, extra);
    std::map<std::string, std::set<std::string>> want = {{"p1", {}}, {"w1", {}}};
    if (c.held.empty()) {
      expect_clear(r);
    } else {
      EXPECT_EQ(r.status, 111) << explain(r);
      EXPECT_EQ(lines_with(r.out, "Detected 1 errors").size(), 1u) << r.out;
      EXPECT_EQ(lines_with(r.out, "not expunged (--delete1)"), (std::vector<std::string>{c.held, later})) << r.out;
      if (c.noresyncflags) want[c.marked] = {"\\Deleted"};
    }
    EXPECT_EQ(flags_by_subject(a2, "Projects/Deep"), want);
    EXPECT_EQ(flags_by_subject(a1, "Projects/Deep").size() + flags_by_subject(a1, "Work").size(), 2u);
    // Once the flag update took the mark off, the next run holds nothing.
    if (!c.held.empty() && !c.noresyncflags) expect_clear(run(a1, a2, extra));
  }
}

// A run that selects only one of the host-1 folders filling a host-2
// folder still finds the folder merged: the marked copy of the other
// folder's message is no stranger, whichever folders this run copies.
TEST_F(Delete1HoldE2E, MergedFolderFoundOutsideTheSelection) {
  const std::vector<std::string> mapping = {"--regextrans2", "s|^Work$|Projects/Deep|"};
  const std::string held =
      "Host2: folder [Projects/Deep] not expunged (--delete1): 1 message that may copy one host1 keeps " +
      CANNOT_TELL +
      "host1 folders [Work] [Projects/Deep] all fill this folder (a run expunges it once no message there carries "
      "\\Deleted: a flag update takes it off the copies of host1's messages, and any other marked message is yours "
      "to expunge with another client)";
  const std::vector<std::vector<std::string>> selections = {{"--folder", "Work"},
                                                            {"--exclude", "^Projects"},
                                                            {"--folder", "Work", "--subscribed"}};
  for (const std::vector<std::string>& selection : selections) {
    SCOPED_TRACE(selection[1] + (selection.size() > 2 ? " " + selection[2] : ""));
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    seed_message(slash_, a1.user, "Projects/Deep", mail("p1"));
    seed_message(slash_, a1.user, "Work", mail("w1"));
    set_subscribed(slash_, a1.user, "Work", true);
    std::vector<std::string> both = {"--folder", "Projects/Deep", "--folder", "Work"};
    both.insert(both.end(), mapping.begin(), mapping.end());
    ASSERT_EQ(run(a1, a2, both).status, 0);
    mark_deleted(a2, "Projects/Deep", "p1");

    std::vector<std::string> extra = selection;
    extra.insert(extra.end(), mapping.begin(), mapping.end());
    for (const char* w : {"--delete1", "--expunge2", "--noresyncflags"}) extra.push_back(w);
    ProcessResult r = run(a1, a2, extra);
    expect_held(r, held);
    EXPECT_EQ(flags_by_subject(a2, "Projects/Deep"),
              (std::map<std::string, std::set<std::string>>{{"p1", {"\\Deleted"}}, {"w1", {}}}));
    EXPECT_EQ(flags_by_subject(a1, "Projects/Deep").size(), 1u);
  }
}

// An empty host-1 folder keeps nothing: its host-2 folder is expunged as
// asked, skipped as empty or not.
TEST_F(Delete1HoldE2E, EmptyHostOneFolderHoldsNothing) {
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "--skipemptyfolders" : "without --skipemptyfolders");
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    create_folder(slash_, a1.user, "Empty");
    seed_message(slash_, a2.user, "Empty", mail("x1"), {"\\Deleted"});
    seed_message(slash_, a2.user, "Empty", mail("x2"));
    std::vector<std::string> extra{"--folder", "Empty", "--delete1", "--expunge2"};
    if (skip) extra.push_back("--skipemptyfolders");
    ProcessResult r = run(a1, a2, extra);
    expect_clear(r);
    EXPECT_EQ(lines_with(r.out, "Host1: skipping empty folder [Empty]").size(), skip ? 1u : 0u) << r.out;
    EXPECT_EQ(flags_by_subject(a2, "Empty"), (std::map<std::string, std::set<std::string>>{{"x2", {}}}));
  }
}

// A filter that leaves a message out also leaves its marked copy out of
// the flag update: the hold never clears while the filter stays, and its
// line names the filter and the run that clears it.
TEST_F(Delete1HoldE2E, FilterThatKeepsTheMarkIsNamed) {
  const std::time_t y2020 = 1580000000;
  const std::vector<std::vector<std::string>> filters = {{"--maxsize", "3000"}, {"--maxage", "30"}};
  for (const std::vector<std::string>& filter : filters) {
    SCOPED_TRACE(filter[0]);
    UserLease l1 = lease_spare_user(slash_), l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    // "kept" is both big and old: each filter leaves it out.
    seed_message(slash_, a1.user, "INBOX", mail("kept", 5000), {"\\Seen"}, y2020);
    seed_message(slash_, a1.user, "INBOX", mail("other"), {"\\Seen"});
    ASSERT_EQ(run(a1, a2, {"--folder", "INBOX"}).status, 0);
    mark_deleted(a2, "INBOX", "kept");

    std::vector<std::string> extra{"--folder", "INBOX", "--delete1", "--delete2"};
    extra.insert(extra.end(), filter.begin(), filter.end());
    const std::string line = HELD + "1 copy of a message host1 keeps carries \\Deleted: " + filter[0] +
                             " leaves its original out of the pass and so out of the flag update (a run without " +
                             filter[0] + " takes it off)";
    for (int run_no = 1; run_no <= 2; ++run_no) {
      SCOPED_TRACE("run " + std::to_string(run_no));
      expect_held(run(a1, a2, extra), line);
      EXPECT_EQ(flags_by_subject(a2, "INBOX"), (std::map<std::string, std::set<std::string>>{
                                                   {"kept", {"\\Seen", "\\Deleted"}}, {"other", {"\\Seen"}}}));
    }
    expect_clear(run(a1, a2, {"--folder", "INBOX", "--delete1", "--delete2"}));
    EXPECT_EQ(flags_by_subject(a2, "INBOX"),
              (std::map<std::string, std::set<std::string>>{{"kept", {"\\Seen"}}, {"other", {"\\Seen"}}}));
    EXPECT_EQ(flags_by_subject(a1, "INBOX").size(), 2u);
  }
}

}  // namespace
}  // namespace tidewell::testing
