// test-label: e2e
// Whole runs of the built tidewell against the local Dovecot servers, looking
// at the folder side of a run: its lines and their order, the early ends,
// subscriptions, folder creation and the status the counted errors decide.
// Mail and folders are seeded and inspected with the fixture's own tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

// Each message gets a Message-ID built from `id` and a separately chosen subject, since the tests
// compare folders by subject. The optional body lets the quota case pass a large filler instead of
// "Hello.\n".
std::string mail(const std::string& id, const std::string& subject, const std::string& body = "Hello.\n") {
  return "From: Ann <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + subject +
         "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\nMessage-ID: <" + id + "@example.org>\n\n" + body;
}

// Turning the list into a set lets comparisons ignore listing order. `subscribed_only` is passed
// straight to list_folders, and the tests use it to read the subscribed names.
std::set<std::string> folder_set(const ImapServerInfo& s, const std::string& user, bool subscribed_only = false) {
  std::vector<std::string> v = list_folders(s, user, subscribed_only);
  return {v.begin(), v.end()};
}

// `rfind(prefix, 0) == 0` is a starts-with test, so a prefix such as "msg " counts every line that
// begins with it, not lines that merely contain it.
int count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The loop line of one folder pair, the host-1 text padded to 35 characters.
std::string folder_line(int i, int n, const std::string& h1_shown, std::size_t h1_chars, const std::string& h2_shown) {
  // Padding uses the character count the caller passes, not the byte length, because shown names
  // can hold multibyte text. "[INBOX]" has 7 characters and gets 28 spaces; a 50-character name
  // gets none.
  std::string pad = h1_chars < 35 ? std::string(35 - h1_chars, ' ') : "";
  return "Folder " + std::to_string(i) + "/" + std::to_string(n) + "  " + h1_shown + pad + " -> " + h2_shown;
}

// The fixture adds nothing of its own; the tests use TwoServerE2E's servers `slash_` and `dot_`
// and its run().
class FolderPhaseE2E : public TwoServerE2E {};

// Most runs start from these two options; with() appends a case's own arguments after them.
const std::vector<std::string> kNoSizes = {"--nofoldersizes", "--nofoldersizesatend"};

// `a` is taken by value, so the shared kNoSizes vector is never changed by appending.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------

TEST_F(FolderPhaseE2E, LinesOfAWholeRunInOrder) {
  // Both users lease accounts on the one `slash_` server, so host 1 and host 2 differ only by
  // account.
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  // Longer than 35 characters, so its loop line gets no padding.
  const std::string longname = "A folder name well beyond thirty-five characters";
  create_folder(slash_, a1.user, "Sent", true);
  create_folder(slash_, a1.user, longname);
  // The UTF-8 name is expected on host 2 in its modified UTF-7 form, "Caf&AOk-", as the "Created
  // folder" line shows.
  create_folder(slash_, a1.user, "Caf\xc3\xa9");
  seed_message(slash_, a1.user, "INBOX", mail("i1", "in INBOX"));
  seed_message(slash_, a1.user, "Sent", mail("s1", "in Sent"));

  const std::string cafe = "[Caf&AOk-] = [Caf\xc3\xa9]";  // 19 characters, 20 bytes
  ProcessResult r = run(a1, a2, kNoSizes);
  ASSERT_EQ(r.status, 0) << explain(r);
  std::vector<std::string> lines = lines_of(r.out);
  // The listing is sorted by name, so the long name comes first. Host 2 starts with INBOX only,
  // and only the two seeded messages are counted.
  const std::vector<std::string> expected = {
      "Host1: separator [/] prefix []",
      "Host2: separator [/] prefix []",
      "Host2: Quota 0 / 104857600 bytes (0.0%)",
      "++++ Listing folders",
      "Host1: found 4 folders.",
      "Host2: found 1 folders.",
      "  [" + longname + "]",
      "  " + cafe,
      "  [INBOX]",
      "  [Sent]",
      "++++ 4 folders to sync",
      "++++ Looping on each one of 4 folders to sync",
      "Counting messages in all folders ...",
      "Total messages to consider: 2",
      folder_line(1, 4, "[" + longname + "]", longname.size() + 2, "[" + longname + "]"),
      "Created folder [" + longname + "] on host2",
      folder_line(2, 4, cafe, 19, cafe),
      "Created folder [Caf&AOk-] on host2",
      folder_line(3, 4, "[INBOX]", 7, "[INBOX]"),
      folder_line(4, 4, "[Sent]", 6, "[Sent]"),
      "Created folder [Sent] on host2",
      "Subscribed to folder [Sent] on host2",
      "++++ End looping on each folder",
      "++++ Statistics",
      "Detected 0 errors",
      "Exiting with return value 0 (EX_OK: successful termination) 0/50 nb_errors/max_errors",
  };
  // An empty string here means every expected line appeared, in this order, possibly with other
  // lines between them.
  EXPECT_EQ(missing_in_order(lines, expected), "") << r.out;
  // The listing is one block right after its heading.
  auto at = std::find(lines.begin(), lines.end(), "++++ Listing folders");
  // The heading, two "found" lines, four names and "4 folders to sync" make 8 lines, matching
  // expected[3] through expected[10]. The ASSERT keeps the slice inside `lines`.
  ASSERT_GE(lines.end() - at, 8);
  EXPECT_EQ(std::vector<std::string>(at, at + 8), std::vector<std::string>(expected.begin() + 3, expected.begin() + 11));
  // INBOX already exists on host 2, so only the long name, Café and Sent are created.
  EXPECT_EQ(count_lines(lines, "Created folder ["), 3) << r.out;
  EXPECT_EQ(count_lines(lines, "Subscribed to folder ["), 1) << r.out;
  EXPECT_EQ(subjects(slash_, a2.user, "Sent"), std::multiset<std::string>{"in Sent"});
  // Sent is the only folder made with `true` on host 1, and it is the only one expected subscribed
  // on host 2.
  EXPECT_EQ(folder_set(slash_, a2.user, true), std::set<std::string>{"Sent"});

  // Everything exists now: nothing is created, and the renewed subscription
  // prints nothing.
  r = run(a1, a2, kNoSizes);
  ASSERT_EQ(r.status, 0) << explain(r);
  lines = lines_of(r.out);
  // Host 2 now lists all four folders. No "msg " lines means no message was copied again.
  EXPECT_TRUE(has_line(lines, "Host2: found 4 folders.")) << r.out;
  EXPECT_EQ(count_lines(lines, "Created folder ["), 0) << r.out;
  EXPECT_EQ(count_lines(lines, "Subscribed to folder ["), 0) << r.out;
  EXPECT_EQ(count_lines(lines, "msg "), 0) << r.out;
}

TEST_F(FolderPhaseE2E, EarlyEnds) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> in_order;
    // These are line prefixes, counted with count_lines, so a partial heading like "Folder 1/"
    // rules out every loop line.
    std::vector<std::string> absent;       // line beginnings that must not occur
    std::set<std::string> host2_folders;  // afterwards
  };
  // Under --justfolders host 2 is still expected to end with INBOX alone, and with --subfolder2
  // only the Backup root. --justfoldersizes stops even before the Statistics block.
  const std::vector<Case> cases = {
      {"justfolders",
       {"--justfolders"},
       {"++++ Listing folders", "  [INBOX]", "  [Sent]", "++++ 2 folders to sync",
        "Folders sizes before the synchronization. It can take some time. Be patient.", "++++ End (--justfolders)",
        "++++ Statistics", "Exiting with return value 0 (EX_OK: successful termination) 0/50 nb_errors/max_errors"},
       {"++++ Looping", "Folder 1/", "Counting messages"},
       {"INBOX"}},
      {"justfolders makes only the subfolder2 root",
       {"--justfolders", "--subfolder2", "Backup"},
       {"Host2: ensuring folder [Backup] is selectable", "++++ End (--justfolders)"},
       {"++++ Looping", "Folder 1/"},
       {"Backup", "INBOX"}},
      {"justfoldersizes",
       {"--justfoldersizes"},
       {"++++ 2 folders to sync", "Folders sizes before the synchronization. It can take some time. Be patient.",
        "Exiting with return value 0 (EX_OK: successful termination) 0/50 nb_errors/max_errors"},
       {"++++ Looping", "++++ End (--justfolders)", "++++ Statistics", "Folder 1/"},
       {"INBOX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    seed_message(slash_, a1.user, "INBOX", mail("e1", "in INBOX"));
    seed_message(slash_, a1.user, "Sent", mail("e2", "in Sent"));
    ProcessResult r = run(a1, a2, c.args);
    ASSERT_EQ(r.status, 0) << explain(r);
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(missing_in_order(lines, c.in_order), "") << r.out;
    for (const auto& a : c.absent) EXPECT_EQ(count_lines(lines, a), 0) << a << "\n" << r.out;
    EXPECT_EQ(folder_set(slash_, a2.user), c.host2_folders);
    // No early end copies mail, so host 2's INBOX stays empty in every case.
    EXPECT_TRUE(list_messages(slash_, a2.user, "INBOX").empty());
  }
}

TEST_F(FolderPhaseE2E, SubscriptionsOnBothSides) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> copied;           // loop order
    std::set<std::string> host2_subscribed;    // afterwards
    // This counts printed "Subscribed to folder" lines, which need not match the subscribed set.
    // With --subscribeall three folders end up subscribed but two lines are expected.
    int subscribed_lines;
    // Marks the case where host 2 is given a subscription to Sent before the run, although Sent
    // does not exist there yet.
    bool stale_sent = false;  // host 2 keeps a subscription to a Sent it does not have
  };
  const std::vector<Case> cases = {
      {"subscribed host-1 folders are subscribed on host 2", {}, {"Drafts", "INBOX", "Sent"}, {"Sent"}, 1},
      {"subscribeall", {"--subscribeall"}, {"Drafts", "INBOX", "Sent"}, {"Drafts", "INBOX", "Sent"}, 2},
      {"nosubscribe", {"--nosubscribe"}, {"Drafts", "INBOX", "Sent"}, {}, 0},
      {"dry run subscribes nothing but still makes the folders", {"--dry", "--subscribeall"},
       {"Drafts", "INBOX", "Sent"}, {}, 0},
      {"subscribed: only the subscribed host-1 folders", {"--subscribed"}, {"Sent"}, {"Sent"}, 1},
      {"a folder made on host 2 is subscribed even when host 2 lists it subscribed already", {},
       {"Drafts", "INBOX", "Sent"}, {"Sent"}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    create_folder(slash_, a1.user, "Sent", true);
    create_folder(slash_, a1.user, "Drafts");
    seed_message(slash_, a1.user, "Sent", mail("u1", "in Sent"));
    if (c.stale_sent) set_subscribed(slash_, a2.user, "Sent", true);
    ProcessResult r = run(a1, a2, with(kNoSizes, c.args));
    ASSERT_EQ(r.status, 0) << explain(r);
    std::vector<std::string> lines = lines_of(r.out);
    std::vector<std::string> order;
    // Takes the name between the first '[' and the first ']', the host-1 side. "Folder 1/3
    // [Drafts] ..." yields "Drafts".
    for (const auto& l : lines)
      if (l.rfind("Folder ", 0) == 0) order.push_back(l.substr(l.find('[') + 1, l.find(']') - l.find('[') - 1));
    EXPECT_EQ(order, c.copied) << r.out;
    EXPECT_EQ(folder_set(slash_, a2.user, true), c.host2_subscribed);
    EXPECT_EQ(count_lines(lines, "Subscribed to folder ["), c.subscribed_lines) << r.out;
    // Every folder the loop visited, plus INBOX, must exist on host 2. Under --subscribed that
    // leaves out Drafts.
    std::set<std::string> made(c.copied.begin(), c.copied.end());
    made.insert("INBOX");
    EXPECT_EQ(folder_set(slash_, a2.user), made);
  }
}

// The wire lines of --debugimap: "> " sent, "< " received.
std::vector<std::string> wire_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(text))
    if (l.rfind("> ", 0) == 0 || l.rfind("< ", 0) == 0) out.push_back(l);
  return out;
}

// On a re-run a small folder costs one round trip: each side's SELECT goes
// out with its search and the facts of every message (host 2's folder size
// known from the measuring before the loop), both sides before any answer
// is read. A host-2 folder already subscribed gets no SUBSCRIBE; one that
// lost its subscription gets it back. Nothing is copied twice.
TEST_F(FolderPhaseE2E, ReRunSendsBothSidesTogetherAndSubscribesOnlyWhatIsMissing) {
  UserLease l1 = lease_spare_user(slash_);
  // Host 2 is on `dot_`, where the folders are expected as INBOX.Work and INBOX.Sent.
  UserLease l2 = lease_spare_user(dot_);
  Account a1{&slash_, l1.user()}, a2{&dot_, l2.user()};
  create_folder(slash_, a1.user, "Work", true);
  create_folder(slash_, a1.user, "Sent", true);
  seed_message(slash_, a1.user, "Work", mail("w1", "work one"));
  seed_message(slash_, a1.user, "Work", mail("w2", "work two"));
  seed_message(slash_, a1.user, "Sent", mail("s1", "sent one"));
  ProcessResult r = run(a1, a2, kNoSizes);
  ASSERT_EQ(r.status, 0) << explain(r);
  ASSERT_EQ(folder_set(dot_, a2.user, true), (std::set<std::string>{"INBOX.Sent", "INBOX.Work"}));

  // Between runs, Work gains a message and host 2's Sent loses its subscription, so the re-run has
  // one copy and one subscription to make.
  seed_message(slash_, a1.user, "Work", mail("w3", "work three"));
  set_subscribed(dot_, a2.user, "INBOX.Sent", false);
  // Only the sizes at the end are turned off, so the sizes measured before the loop are still
  // taken. The wire trace is read from both output streams.
  r = run(a1, a2, {"--nofoldersizesatend", "--debugimap"});
  ASSERT_EQ(r.status, 0) << explain(r);
  EXPECT_EQ(subjects(dot_, a2.user, "INBOX.Work"), (std::multiset<std::string>{"work one", "work two", "work three"}));
  EXPECT_EQ(subjects(dot_, a2.user, "INBOX.Sent"), std::multiset<std::string>{"sent one"});
  EXPECT_EQ(folder_set(dot_, a2.user, true), (std::set<std::string>{"INBOX.Sent", "INBOX.Work"}));

  const std::vector<std::string> wire = wire_lines(r.out + r.err);
  std::vector<std::string> subscribes;
  for (const std::string& l : wire)
    if (l.rfind("> ", 0) == 0 && l.find(" SUBSCRIBE ") != std::string::npos) subscribes.push_back(l.substr(l.find(' ', 2)));
  EXPECT_EQ(subscribes, std::vector<std::string>{" SUBSCRIBE \"INBOX.Sent\""}) << r.out;

  // Work is the last folder: the loop's SELECTs are the last ones of each side.
  auto last_of = [&wire](const std::string& piece) {
    // Starting from wire.size() means that when no sent line matches, the result is past the end,
    // and the ASSERT below then fails.
    std::size_t at = wire.size();
    for (std::size_t i = 0; i < wire.size(); ++i)
      if (wire[i].rfind("> ", 0) == 0 && wire[i].find(piece) != std::string::npos) at = i;
    return at;
  };
  const std::size_t h1_select = last_of("SELECT \"Work\"");
  const std::size_t h2_select = last_of("SELECT \"INBOX.Work\"");
  // This guarantees the `at + 1` and `at + 2` lookups below stay inside `wire`.
  ASSERT_LT(h2_select + 2, wire.size()) << r.out;
  ASSERT_LT(h1_select, h2_select) << r.out;
  // Every line from host 1's SELECT to two past host 2's SELECT is a sent line: both sides' three
  // commands go out before any answer arrives.
  for (std::size_t i = h1_select; i <= h2_select + 2; ++i) EXPECT_EQ(wire[i].rfind("> ", 0), 0u) << wire[i];
  for (std::size_t at : {h1_select, h2_select}) {
    EXPECT_NE(wire[at + 1].find("UID SEARCH ALL"), std::string::npos) << wire[at + 1];
    EXPECT_NE(wire[at + 2].find("UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS"), std::string::npos)
        << wire[at + 2];
  }
  // No facts are asked again; only the new message's body is fetched.
  for (std::size_t i = h2_select + 3; i < wire.size(); ++i) {
    if (wire[i].rfind("> ", 0) == 0) {
      EXPECT_EQ(wire[i].find("HEADER.FIELDS"), std::string::npos) << wire[i];
    }
  }
}

TEST_F(FolderPhaseE2E, FolderCreationAndTheStatusOfTheRun) {
  struct Case {
    const char* what;
    // The fixed "tiny" account has a 20480-byte quota, as the quota line check below expects.
    bool tiny;  // host 2 is the nearly full account
    std::vector<std::string> args;
    int status;
    std::vector<std::string> in_order;
    std::map<std::string, std::multiset<std::string>> host2;  // folder -> subjects
  };
  // Two folders mapped onto Mixed show up as loop entries 1 and 3, INBOX being 2, with a single
  // creation. The "~" names are expected to be refused, with Drafts' error first in loop order. In
  // the last case 2 creation errors outweigh 1 quota error, so the status is 116 rather than 113.
  const std::vector<Case> cases = {
      {"two folders into one name: created once",
       false,
       {"--regextrans2", "s/^(Sent|Drafts)$/Mixed/"},
       0,
       {folder_line(1, 3, "[Drafts]", 8, "[Mixed]"), "Created folder [Mixed] on host2",
        folder_line(3, 3, "[Sent]", 6, "[Mixed]"), "Detected 0 errors"},
       {{"Mixed", {"in Drafts", "in Sent"}}, {"INBOX", {"in INBOX"}}}},
      {"refused creations are counted, the other folders copied",
       false,
       {"--regextrans2", "s/^Sent$/~a/", "--regextrans2", "s/^Drafts$/~b/"},
       116,
       {"Could not create folder [~b]", "Could not create folder [~a]", "Detected 2 errors",
        "Exiting with return value 116 (EXIT_ERR_CREATE) 2/50 nb_errors/max_errors"},
       {{"INBOX", {"in INBOX"}}}},
      {"nothing selected", false, {"--folder", "Nope"}, 0,
       {"++++ 0 folders to sync", "++++ Looping on each one of 0 folders to sync", "Counting messages in all folders ...",
        "Total messages to consider: 0", "++++ End looping on each folder", "Detected 0 errors"},
       {{"INBOX", {}}}},
      {"a quota warning alone: all copied, over-quota status", true, {}, 113,
       {"Exiting with return value 113 (EXIT_OVERQUOTA) 1/50 nb_errors/max_errors"},
       {{"INBOX", {"filler", "in INBOX"}}, {"Sent", {"in Sent"}}, {"Drafts", {"in Drafts"}}}},
      {"the most frequent error decides", true,
       {"--regextrans2", "s/^Sent$/~a/", "--regextrans2", "s/^Drafts$/~b/"}, 116,
       {"Exiting with return value 116 (EXIT_ERR_CREATE) 3/50 nb_errors/max_errors"},
       {{"INBOX", {"filler", "in INBOX"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserLease l1 = lease_spare_user(slash_);
    // Only the quota cases use the fixed nearly-full account; the others get fresh spare users.
    UserLease l2 = c.tiny ? lease_user(slash_, "tiny") : lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    seed_message(slash_, a1.user, "INBOX", mail("c1", "in INBOX"));
    seed_message(slash_, a1.user, "Sent", mail("c2", "in Sent"));
    seed_message(slash_, a1.user, "Drafts", mail("c3", "in Drafts"));
    // Just over 19 KiB of the 20 KiB quota, leaving room for the three copies.
    if (c.tiny) seed_message(slash_, a2.user, "INBOX", mail("fill", "filler", std::string(19350, 'f') + "\n"));
    ProcessResult r = run(a1, a2, with(kNoSizes, c.args));
    EXPECT_EQ(r.status, c.status) << explain(r);
    std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(missing_in_order(lines, c.in_order), "") << r.out;
    if (c.tiny) {
      // The quota line and its counted error show the same percentage.
      auto quota = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("Host2: Quota ", 0) == 0; });
      ASSERT_NE(quota, lines.end()) << r.out;
      // Takes the text between '(' and "%)". A line ending "(94.7%)" would give "94.7", which must
      // exceed 90 and reappear verbatim in the warning line.
      std::string pct = quota->substr(quota->find('(') + 1, quota->find("%)") - quota->find('(') - 1);
      EXPECT_NE(quota->find(" / 20480 bytes ("), std::string::npos) << *quota;
      EXPECT_GT(std::stod(pct), 90.0) << *quota;
      // If the quota line is last, the empty string makes the comparison fail instead of reading
      // past the end.
      EXPECT_EQ(quota + 1 == lines.end() ? "" : quota[1], "Host2: " + pct + "% full: it is time to find a bigger place!");
    }
    // Checks only the folders a case lists; other host-2 folders are not looked at.
    for (const auto& [folder, subs] : c.host2) EXPECT_EQ(subjects(slash_, a2.user, folder), subs) << folder;
  }
}

// Folders under --subfolder2 go below the host-2 prefix, and so does the
// root made selectable before the loop.
TEST_F(FolderPhaseE2E, SubfolderRootInsideTheHost2Prefix) {
  struct Case {
    std::vector<std::string> args;
    const char* root_line;  // "" when none is expected
    std::map<std::string, std::multiset<std::string>> host2;
  };
  // On `dot_`, host 1's INBOX lands in the root itself and Sent lands below it. The dry case
  // expects no root line and checks no folder contents.
  const std::vector<Case> cases = {
      {{"--subfolder2", "Backup"}, "Host2: ensuring folder [INBOX.Backup] is selectable",
       {{"INBOX.Backup", {"in INBOX"}}, {"INBOX.Backup.Sent", {"in Sent"}}}},
      {{"--subfolder2", "Backup", "--dry"}, "", {}},
      // The server reads Inbox.Backup as INBOX.Backup: under the prefix already.
      {{"--subfolder2", "Inbox.Backup"}, "Host2: ensuring folder [Inbox.Backup] is selectable",
       {{"INBOX.Backup", {"in INBOX"}}, {"INBOX.Backup.Sent", {"in Sent"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size());
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(dot_);
    Account a1{&slash_, l1.user()}, a2{&dot_, l2.user()};
    seed_message(slash_, a1.user, "INBOX", mail("r1", "in INBOX"));
    seed_message(slash_, a1.user, "Sent", mail("r2", "in Sent"));
    ProcessResult r = run(a1, a2, with(kNoSizes, c.args));
    ASSERT_EQ(r.status, 0) << explain(r);
    std::vector<std::string> lines = lines_of(r.out);
    // A non-empty C string means a root line is expected; an empty one means no "ensuring" line
    // may appear at all.
    if (*c.root_line) {
      EXPECT_TRUE(has_line(lines, c.root_line)) << r.out;
    } else {
      EXPECT_EQ(count_lines(lines, "Host2: ensuring folder"), 0) << r.out;
    }
    // Checks both output streams, in two letter cases, for any report of a failed creation.
    EXPECT_EQ((r.out + r.err).find("could not create"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("failed to create"), std::string::npos) << r.out;
    for (const auto& [folder, subs] : c.host2) EXPECT_EQ(subjects(dot_, a2.user, folder), subs) << folder;
  }
}

// A host-2 name that a rule leads under INBOX in another letter case is
// the folder the server reads it as, under the prefix INBOX. already: the
// mail goes into the folder host 2 holds, --delete2folders leaves that
// folder alone, and a re-run copies nothing.
TEST_F(FolderPhaseE2E, NameUnderInboxInAnotherLetterCaseIsTheHost2FolderThere) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(dot_);
  Account a1{&slash_, l1.user()}, a2{&dot_, l2.user()};
  seed_message(slash_, a1.user, "Old/x", mail("x1", "from Old/x"));
  seed_message(dot_, a2.user, "INBOX.x", mail("k1", "kept"));
  seed_message(dot_, a2.user, "INBOX.Gone", mail("g1", "gone"));
  // The pattern expects a dot after Old, so it acts on the name written with host 2's dot
  // separator, turning Old.x into Inbox.x. --delete2folders is expected to remove INBOX.Gone,
  // which has no host-1 counterpart.
  const std::vector<std::string> extra = with(kNoSizes, {"--regextrans2", "s/^Old\\./Inbox./", "--delete2folders"});
  // Both runs must leave the same state. The second checks idempotence, that the re-run changes
  // nothing.
  for (int run_no = 1; run_no <= 2; ++run_no) {
    SCOPED_TRACE(run_no);
    ProcessResult r = run(a1, a2, extra);
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(subjects(dot_, a2.user, "INBOX.x"), (std::multiset<std::string>{"kept", "from Old/x"})) << r.out;
    const std::vector<std::string> folders = list_folders(dot_, a2.user);
    // No doubled prefix may be created: "Inbox.x" must resolve to the existing INBOX.x.
    EXPECT_EQ(std::count(folders.begin(), folders.end(), "INBOX.Inbox.x"), 0) << r.out;
    EXPECT_EQ(std::count(folders.begin(), folders.end(), "INBOX.Gone"), 0) << r.out;
    EXPECT_EQ(std::count(folders.begin(), folders.end(), "INBOX.x"), 1) << r.out;
    if (run_no == 2) {
      // On the re-run no line containing a tab followed by " to " may appear; the test takes such
      // lines as copies.
      EXPECT_EQ(lines_with(r.out, "\t to "), std::vector<std::string>{}) << r.out;
    }
  }
}

}  // namespace
}  // namespace tidewell::testing
