// test-label: e2e
// Whole runs of the built tidewell between two accounts of the local Dovecot
// servers. Mail is seeded and inspected with the fixture's own tools (maildir
// files and doveadm), never through the engine.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/regex.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

std::string mail(const std::string& id, const std::string& subject, const std::string& body = "Hello there.\n",
                 const std::string& extra_headers = "") {
  std::string m = "From: Ann Example <ann@example.org>\nTo: Bob <bob@example.org>\nSubject: " + subject +
                  "\nDate: Mon, 01 Jan 2024 10:00:00 +0000\n";
  // Without this header the message has no Message-ID, so the engine must identify it by other
  // means.
  if (!id.empty()) m += "Message-ID: <" + id + "@example.org>\n";
  return m + extra_headers + "\n" + body;
}

// A message without Message-ID and Received.
std::string bare_mail(const std::string& subject, const std::string& body) {
  // The header block is only From and Subject, with no Date either. Two bare mails with the same
  // subject therefore share their whole header block, whatever their bodies.
  return "From: nobody@example.org\nSubject: " + subject + "\n\n" + body;
}

// Seeds one message, creating the folder's parents as real folders first:
// the servers would otherwise list them as unselectable names.
void seed(const ImapServerInfo& s, const std::string& user, const std::string& folder, const std::string& message,
          const std::vector<std::string>& flags = {}, std::optional<std::time_t> date = std::nullopt) {
  // The folder list is fetched only when there is a parent to check, so top-level folders cost no
  // listing.
  std::vector<std::string> existing;
  if (folder.find(s.separator) != std::string::npos) existing = list_folders(s, user);
  // Visits each separator from the left, so the outermost parent comes first. With separator "/",
  // "A/B/C" yields "A" and then "A/B", and each parent exists before its child is created.
  for (auto pos = folder.find(s.separator); pos != std::string::npos; pos = folder.find(s.separator, pos + 1)) {
    std::string parent = folder.substr(0, pos);
    // INBOX always exists, and the namespace prefix is no folder of its own. On a server with
    // separator "." and prefix "INBOX.", the parent "INBOX" of "INBOX.Sent" is skipped here.
    if (parent == "INBOX" || parent + s.separator == s.prefix) continue;
    if (std::find(existing.begin(), existing.end(), parent) != existing.end()) {
      // Listed, but possibly only as the name of a parent: make it a folder.
      try {
        // A successful listing is taken as proof that the parent can be selected. A throw falls
        // through to create_folder, which turns a listed-only name into a real folder.
        list_messages(s, user, parent);
        continue;
      } catch (const std::exception&) {
      }
    }
    create_folder(s, user, parent);
  }
  // The message goes in last, once every parent is a real folder; flags and the optional internal
  // date are passed through.
  seed_message(s, user, folder, message, flags, date);
}

// Comparing sets ignores the order of the flags and any repeats.
std::set<std::string> flag_set(const std::vector<std::string>& flags) { return {flags.begin(), flags.end()}; }

// Counts non-overlapping occurrences by stepping past each whole match. For example, "aa" in
// "aaaa" counts 2, not 3.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
  return n;
}

// Returns the chosen group of every match, scanning from the left. Multiline makes ^ and $ anchor
// at each line of the run's output. A pattern that fails to compile records a non-fatal test
// failure and yields an empty list.
std::vector<std::string> all_matches(const std::string& pattern, const std::string& text, std::size_t group = 0) {
  std::optional<util::Regex> re = util::Regex::compile(pattern, util::Regex::Multiline);
  EXPECT_TRUE(re) << pattern;
  std::vector<std::string> out;
  if (!re) return out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    util::SearchResult r = re->search(text, pos);
    if (!r) break;
    out.emplace_back(r.match.group(group));
    // An empty match would leave pos unchanged and loop forever, so the scan always moves at least
    // one character. The loop condition still allows a search at the very end of the text.
    pos = std::max(r.match.end(), r.match.start() + 1);
  }
  return out;
}

// The "msg FOLDER/UID {SIZE}" copy lines of a run.
std::vector<std::string> copy_lines(const std::string& out) {
  // Only real appends print "{size}" followed by a tab and " to". Skip lines and dry-mode lines do
  // not, so they are not counted here.
  return all_matches(R"(^msg .*/\d+ \{\d+\}\t to .*$)", out);
}

// The folders the folder loop took up, in order.
std::vector<std::string> loop_order(const std::string& out) {
  // The lazy group stops at the first "]", so the capture is just the bracketed folder name.
  return all_matches(R"(^Folder \d+/\d+  \[(.*?)\])", out, 1);
}

// Runs leave the folder sizes out: the copy is what these tests look at.
class TransferE2E : public TwoServerE2E {
 protected:
  // The two size-suppressing options come first, followed by any test-specific arguments. The base
  // class then adds the account arguments.
  std::vector<std::string> argv(const Account& a1, const Account& a2,
                                const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> v{"--nofoldersizes", "--nofoldersizesatend"};
    v.insert(v.end(), extra.begin(), extra.end());
    return TwoServerE2E::argv(a1, a2, v);
  }

  // Runs to completion with the fixture's options and returns the exit status together with the
  // captured output.
  ProcessResult run(const Account& a1, const Account& a2, const std::vector<std::string>& extra = {}) const {
    return run_process(argv(a1, a2, extra), options());
  }
};

// ---------------------------------------------------------------------------

TEST_F(TransferE2E, FullCopyKeepsFlagsAndDatesThenRerunChangesNothingButFlags) {
  // Two fresh users on the same slash-separated server act as source and destination.
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};

  struct Seed {
    std::string folder, subject;
    std::vector<std::string> flags;
  };
  // Each seed gets the internal date base + i days. Every date is therefore distinct, and a
  // swapped or reset date shows up; for example, "answered" (i = 2) gets base + 172800.
  const std::time_t base = 1700000000;
  const std::vector<Seed> seeds = {
      {"INBOX", "read and flagged", {"\\Seen", "\\Flagged", "$Work"}},
      {"INBOX", "still unread", {}},
      {"Sent", "answered", {"\\Seen", "\\Answered"}},
      {"Archive/2024", "draft", {"\\Draft"}},
      {"My Old Stuff", "blank name", {"\\Seen"}},
      {"Caf\xc3\xa9/\xc3\x89t\xc3\xa9", "non-ascii folder", {"$Label1"}},
  };
  std::map<std::string, std::string> body_of;  // subject -> seeded bytes
  std::map<std::string, std::time_t> date_of;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    // The Message-IDs full-0 through full-5 are all different, so none of the six counts as a
    // duplicate of another.
    std::string m = mail("full-" + std::to_string(i), seeds[i].subject, "Body " + std::to_string(i) + "\n");
    body_of[seeds[i].subject] = m;
    date_of[seeds[i].subject] = base + static_cast<std::time_t>(i) * 86400;
    // "Archive/2024" and the two-level non-ASCII folder go through seed's parent creation, so
    // their parents exist as real folders.
    seed(slash_, a1.user, seeds[i].folder, m, seeds[i].flags, date_of[seeds[i].subject]);
  }

  ProcessResult r = run(a1, a2);
  ASSERT_EQ(r.status, 0) << explain(r);
  EXPECT_NE(r.out.find("Detected 0 errors"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Messages transferred : 6"), std::string::npos) << r.out;

  // Copy lines with rates and the ETA, the progress counting down to 0 of 6.
  std::vector<std::string> lines = all_matches(
      R"(^msg (.+)/\d+ \{\d+\}\t to (.+)/\d+\t \d+\.\d\d msgs/s  \d+\.\d\d\d KiB/s  \d+\.\d\d\d KiB copied  )"
      R"(ETA: [A-Z][a-z]+ \d\d [A-Z][a-z]+ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \d+ s  (\d+)/6 msgs left$)",
      r.out, 3);
  // Group 3 is the count of messages left. There must be one line per message, and the last must
  // read 0 of 6.
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines.back(), "0");
  // The looser copy-line pattern has to agree with the strict one on the count.
  EXPECT_EQ(copy_lines(r.out).size(), 6u);

  for (const auto& s : seeds) {
    SCOPED_TRACE(s.folder + " / " + s.subject);
    std::vector<StoredMessage> got = list_messages(slash_, a2.user, s.folder);
    // Matches by subject because host 2 assigns its own UIDs.
    auto it = std::find_if(got.begin(), got.end(), [&](const StoredMessage& m) { return subject_of(m.body) == s.subject; });
    ASSERT_NE(it, got.end());
    // The copy is compared with the CRLF form of the seeded text, so apart from line endings the
    // bytes must be exact.
    EXPECT_EQ(it->body, to_crlf(body_of[s.subject]));
    EXPECT_EQ(flag_set(it->flags), flag_set(s.flags));
    // The internal date set on host 1 must be kept on host 2.
    EXPECT_EQ(it->internal_date, date_of[s.subject]);
  }
  // The source is read without marking anything seen.
  for (const auto& m : list_messages(slash_, a1.user, "INBOX"))
    if (subject_of(m.body) == "still unread") {
      // This message was seeded with no flags. Reading it during the run must not add any, such as
      // \Seen.
      EXPECT_TRUE(m.flags.empty());
    }

  // A second run copies nothing and leaves every host-2 message as it was.
  std::map<std::string, std::vector<StoredMessage>> before;
  // The snapshot is keyed by folder, so INBOX's two seeds share one entry, holding that folder's
  // whole list.
  for (const auto& s : seeds) before[s.folder] = list_messages(slash_, a2.user, s.folder);
  r = run(a1, a2);
  ASSERT_EQ(r.status, 0) << explain(r);
  EXPECT_TRUE(copy_lines(r.out).empty()) << r.out;
  EXPECT_NE(r.out.find("Messages transferred : 0"), std::string::npos) << r.out;
  // All six are recognised as already present on host 2.
  EXPECT_NE(r.out.find("Messages skipped     : 6"), std::string::npos) << r.out;
  for (const auto& [folder, msgs] : before) {
    std::vector<StoredMessage> now = list_messages(slash_, a2.user, folder);
    ASSERT_EQ(now.size(), msgs.size()) << folder;
    for (std::size_t i = 0; i < now.size(); ++i) {
      // Compared index by index, so an unchanged UID means nothing was deleted and appended again.
      EXPECT_EQ(now[i].uid, msgs[i].uid);
      EXPECT_EQ(flag_set(now[i].flags), flag_set(msgs[i].flags));
    }
  }

  // Flags changed on host 1 reach host 2, without a new copy.
  std::map<std::string, std::string> h1_uid;
  // Subject to host-1 UID, so flags can be changed on specific messages.
  for (const auto& m : list_messages(slash_, a1.user, "INBOX")) h1_uid[subject_of(m.body)] = m.uid;
  replace_flags(slash_, a1.user, "INBOX", h1_uid["still unread"], {"\\Seen", "$Later"});
  // An empty list clears every flag, including the keyword $Work.
  replace_flags(slash_, a1.user, "INBOX", h1_uid["read and flagged"], {});
  r = run(a1, a2);
  ASSERT_EQ(r.status, 0) << explain(r);
  // Flag updates must not show up as copies.
  EXPECT_TRUE(copy_lines(r.out).empty()) << r.out;
  std::vector<StoredMessage> inbox2 = list_messages(slash_, a2.user, "INBOX");
  ASSERT_EQ(inbox2.size(), 2u);
  for (const auto& m : inbox2) {
    // The other INBOX message lost all its flags on host 1 and must now have none on host 2.
    if (subject_of(m.body) == "still unread") EXPECT_EQ(flag_set(m.flags), (std::set<std::string>{"\\Seen", "$Later"}));
    else EXPECT_TRUE(m.flags.empty()) << subject_of(m.body);
  }
}

// Without identity headers a message is known by its header block, and by
// its size only where sizes are part of every identity (--noskipsize).
TEST_F(TransferE2E, MessagesWithoutIdentityHeadersAreEachCopiedOnce) {
  // same_one and same_longer share a header block but differ in size. other has a different
  // subject. with_id carries a Message-ID.
  const std::string same_one = bare_mail("same", "one\n");
  const std::string same_longer = bare_mail("same", "a longer second body\n");
  const std::string other = bare_mail("other", "one\n");
  const std::string with_id = mail("with-id", "normal");
  // copied is the multiset of CRLF bodies expected on host 2. With sizes left out, same_longer has
  // the same identity as same_one, so only the first is copied. With --noskipsize both are. The
  // exact twin of other is copied once either way.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::multiset<std::string> copied;
  } cases[] = {
      {"sizes left out", {}, {to_crlf(same_one), to_crlf(other), to_crlf(with_id)}},
      {"--noskipsize", {"--noskipsize"}, {to_crlf(same_one), to_crlf(same_longer), to_crlf(other), to_crlf(with_id)}},
  };
  // Each case leases fresh users, so no case sees another's copies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    // Same header block, different bodies; another header block; an exact twin.
    seed(slash_, a1.user, "INBOX", same_one);
    seed(slash_, a1.user, "INBOX", same_longer);
    seed(slash_, a1.user, "INBOX", other);
    // Seeded a second time: this is the exact twin.
    seed(slash_, a1.user, "INBOX", other);
    seed(slash_, a1.user, "INBOX", with_id);

    ProcessResult r = run(a1, a2, c.args);
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(copy_lines(r.out).size(), c.copied.size()) << r.out;
    // The four bare_mail seeds have neither Message-ID nor Received; with_id is not counted.
    EXPECT_NE(r.out.find("Messages void (h1)   : 4"), std::string::npos) << r.out;
    std::vector<StoredMessage> got = list_messages(slash_, a2.user, "INBOX");
    std::multiset<std::string> bodies;
    for (const auto& m : got) bodies.insert(m.body);
    EXPECT_EQ(bodies, c.copied);

    r = run(a1, a2, c.args);
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_TRUE(copy_lines(r.out).empty()) << r.out;
    // Host 2 now holds copied.size() messages, and only with_id among them has a Message-ID. The
    // count is therefore 2 without sizes (3 - 1) and 3 with --noskipsize (4 - 1).
    EXPECT_NE(r.out.find("Messages void (h2)   : " + std::to_string(c.copied.size() - 1)), std::string::npos)
        << r.out;
    // A rerun must not add a single message.
    EXPECT_EQ(list_messages(slash_, a2.user, "INBOX").size(), c.copied.size());
  }
}

// A read that fails is never taken for "no such message": nothing is copied
// on its strength and nothing of host 2 is deleted.
TEST_F(TransferE2E, FailedReadsCopyNothingAndDeleteNothing) {
  // error_text is a substring expected in the output, and status is the exact exit code the run
  // must end with.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error_text;
    int status;
  };
  // Each case makes one read fail in its own way. Each also passes a deleting option, so treating
  // a failure as an empty result would show up as a deletion.
  const std::vector<Case> cases = {
      // The server refuses the header fetch on both sides: host 2's index
      // cannot be made, so the folder stops before any message is copied.
      {"header fetch", {"--useheader", "Bad)", "--delete2duplicates", "--delete2"},
       "Host2: 3 of 3 messages of folder [INBOX] could not be read; folder not copied in this run", 111},
      // A host-2 failure is no host-1 fetch failure.
      {"host-2 search", {"--search2", "NOSUCHKEY", "--delete2"},
       "Host2: messages of folder [INBOX] could not be searched: ", 121},
      {"host-1 search", {"--search1", "NOSUCHKEY", "--delete2"},
       "Host1: messages of folder [INBOX] could not be fetched (search failed: ", 115},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    // Host 1 holds one message host 2 lacks, which a copy would add, and one both hosts share.
    seed(slash_, a1.user, "INBOX", mail("f1", "on host 1 only"));
    seed(slash_, a1.user, "INBOX", mail("f2", "on both"));
    // Host 2: a twin pair and a message host 1 lacks.
    seed(slash_, a2.user, "INBOX", mail("f2", "on both"));
    seed(slash_, a2.user, "INBOX", mail("f2", "on both"));
    seed(slash_, a2.user, "INBOX", mail("f3", "on host 2 only"));
    std::vector<StoredMessage> h2_before = list_messages(slash_, a2.user, "INBOX");

    ProcessResult r = run(a1, a2, c.args);
    // The three failures end with three different statuses.
    EXPECT_EQ(r.status, c.status) << explain(r);
    EXPECT_NE(r.out.find(c.error_text), std::string::npos) << r.out;
    // Not even f1, which only host 1 has, may be copied.
    EXPECT_TRUE(copy_lines(r.out).empty()) << r.out;
    std::vector<StoredMessage> h2_after = list_messages(slash_, a2.user, "INBOX");
    // Same size, UIDs and flags, in the same order, means host 2 was left as it was.
    ASSERT_EQ(h2_after.size(), h2_before.size());
    for (std::size_t i = 0; i < h2_after.size(); ++i) {
      EXPECT_EQ(h2_after[i].uid, h2_before[i].uid);
      EXPECT_EQ(h2_after[i].flags, h2_before[i].flags);
    }
    // Host 1 must also be untouched.
    EXPECT_EQ(list_messages(slash_, a1.user, "INBOX").size(), 2u);
  }
}

TEST_F(TransferE2E, FolderNamesMapBetweenLayoutsAndRenamingOptions) {
  struct Case {
    const char* name;
    bool from_slash;  // host 1 on the slash server, host 2 on the dot server; else the other way
    // When true, host 2 uses the same server as host 1, and from_slash only picks which one.
    bool same_layout;
    std::vector<std::string> h1_folders;
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;  // host-1 folder -> host-2 folder
    // In the slash-to-dot case, "INBOX.Trash" gives host 2 a prefixed name to guess its prefix
    // from.
    std::vector<std::string> h2_folders;          // there before the run
  };
  const std::vector<Case> cases = {
      // The prefix of host 2 is guessed from its folders: give it one.
      {"slash to dot", true, false, {"INBOX", "Archive/2024", "Sent"}, {},
       {{"INBOX", "INBOX"}, {"Archive/2024", "INBOX.Archive.2024"}, {"Sent", "INBOX.Sent"}}, {"INBOX.Trash"}},
      {"dot to slash", false, false, {"INBOX", "INBOX.Archive.2024", "INBOX.Sent"}, {},
       {{"INBOX", "INBOX"}, {"INBOX.Archive.2024", "Archive/2024"}, {"INBOX.Sent", "Sent"}}, {}},
      {"subfolder2", true, true, {"INBOX", "Archive/2024"}, {"--subfolder2", "Backup"},
       {{"INBOX", "Backup"}, {"Archive/2024", "Backup/Archive/2024"}}, {}},
      {"regextrans2", true, true, {"INBOX", "Archive/2024"}, {"--regextrans2", "s/^Archive/Old/"},
       {{"INBOX", "INBOX"}, {"Archive/2024", "Old/2024"}}, {}},
      {"f1f2", true, true, {"INBOX", "Sent"}, {"--f1f2", "Sent=Sent Items"}, {{"INBOX", "INBOX"}, {"Sent", "Sent Items"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Host 2 is host 1's server for same-layout cases; otherwise it is the other one.
    const ImapServerInfo& s1 = c.from_slash ? slash_ : dot_;
    const ImapServerInfo& s2 = c.same_layout ? s1 : (c.from_slash ? dot_ : slash_);
    UserLease l1 = lease_spare_user(s1);
    UserLease l2 = lease_spare_user(s2);
    Account a1{&s1, l1.user()}, a2{&s2, l2.user()};
    // Each host-1 folder gets one message with subject "in <folder>", so where it landed on host 2
    // shows the mapping.
    for (const auto& f : c.h1_folders) seed(s1, a1.user, f, mail("map-" + f, "in " + f));
    for (const auto& f : c.h2_folders) create_folder(s2, a2.user, f);

    ProcessResult r = run(a1, a2, c.args);
    ASSERT_EQ(r.status, 0) << explain(r);
    for (const auto& [f1, f2] : c.expected) {
      SCOPED_TRACE(f1 + " -> " + f2);
      // Exactly one message, the one from f1, must sit in the mapped folder.
      EXPECT_EQ(subjects(s2, a2.user, f2), std::multiset<std::string>{"in " + f1});
    }
    // A second run copies nothing. The mapping must therefore be stable, and the copies must be
    // recognised in their renamed folders.
    r = run(a1, a2, c.args);
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_TRUE(copy_lines(r.out).empty()) << r.out;
  }
}

TEST_F(TransferE2E, DuplicatesAndFilters) {
  // old is 400 days before the test starts and young one day before. A 30-day maxage keeps only
  // young, and a 30-day minage keeps only the old messages.
  const std::time_t now = std::time(nullptr);
  const std::time_t old = now - 400 * 86400;
  // The big body is 6001 bytes, above the 3000 used for maxsize and minsize, while "small\n" is
  // far below it.
  const std::string big_body = std::string(6000, 'x') + "\n";
  struct Msg {
    const char* folder;
    const char* id;
    const char* subject;
    std::time_t date;
    bool big;
  };
  struct Case {
    const char* name;
    std::vector<Msg> host1;
    std::vector<Msg> host2;
    std::vector<std::string> args;
    std::map<std::string, std::multiset<std::string>> expected;  // host-2 folder -> subjects
    std::vector<std::string> lines;                              // printed
  };
  // a and a_sent share an id and a subject but sit in different folders, which makes a
  // cross-duplicate.
  const Msg a{"INBOX", "a", "A", old, false};
  const Msg b{"INBOX", "b", "B", old, false};
  const Msg a_sent{"Sent", "a", "A", old, false};
  const Msg young{"INBOX", "young", "young", now - 86400, false};
  const Msg big{"INBOX", "big", "big", old, true};
  // The expected map gives host-2 subjects per folder, and lines lists output substrings each case
  // must print. In the maxsize case big is the second message seeded, hence INBOX/2.
  const std::vector<Case> cases = {
      {"a duplicate is copied once", {a, a, b}, {}, {}, {{"INBOX", {"A", "B"}}}, {"Messages skipped     : 1"}},
      {"cross-duplicates copied by default", {a, a_sent}, {}, {}, {{"INBOX", {"A"}}, {"Sent", {"A"}}}, {}},
      {"cross-duplicate skipped", {a, a_sent}, {}, {"--skipcrossduplicates"}, {{"INBOX", {"A"}}},
       {"msg Sent/1 skipped (cross-duplicate)"}},
      {"already present", {a}, {a}, {}, {{"INBOX", {"A"}}}, {}},
      // Only the duplicates host 2 lacks: here one of the three.
      {"syncduplicates copies what host 2 lacks", {a, a, a}, {a, a}, {"--syncduplicates"},
       {{"INBOX", {"A", "A", "A"}}}, {}},
      {"maxsize", {a, big}, {}, {"--maxsize", "3000"}, {{"INBOX", {"A"}}}, {"msg INBOX/2 skipped (size "}},
      {"minsize", {a, big}, {}, {"--minsize", "3000"}, {{"INBOX", {"big"}}}, {"<= minsize 3000)"}},
      {"maxage", {a, young}, {}, {"--maxage", "30"}, {{"INBOX", {"young"}}}, {"d > maxage 30.0d)"}},
      {"minage", {a, young}, {}, {"--minage", "30"}, {{"INBOX", {"A"}}}, {"d < minage 30.0d)"}},
      {"dry run", {a, b}, {}, {"--dry"}, {{"INBOX", {}}},
       {"msg INBOX/1 copying to INBOX (not really \xe2\x80\x93 dry mode)",
        "msg INBOX/2 copying to INBOX (not really \xe2\x80\x93 dry mode)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    // Seeds without flags, with the message's own internal date and a body chosen by size.
    auto put = [&](const std::string& user, const Msg& m) {
      seed(slash_, user, m.folder, mail(m.id, m.subject, m.big ? big_body : "small\n"), {}, m.date);
    };
    for (const auto& m : c.host1) put(a1.user, m);
    for (const auto& m : c.host2) put(a2.user, m);

    ProcessResult r = run(a1, a2, c.args);
    ASSERT_EQ(r.status, 0) << explain(r);
    // For the dry run the expected INBOX set is empty: nothing may land on host 2.
    for (const auto& [folder, subs] : c.expected) EXPECT_EQ(subjects(slash_, a2.user, folder), subs) << folder;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // Dry-mode lines lack the "{size}" form, so copy_lines must find nothing even though each
    // message is reported.
    if (c.args == std::vector<std::string>{"--dry"}) {
      EXPECT_TRUE(copy_lines(r.out).empty());
    }
  }
}

// Each scenario has its own scope, so its user leases end before the next begins.
TEST_F(TransferE2E, ByteLimitQuotaAndMissingSubfolderEndWithTheirStatus) {
  {
    SCOPED_TRACE("exitwhenover");
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    seed(slash_, a1.user, "INBOX", mail("x1", "one"));
    seed(slash_, a1.user, "INBOX", mail("x2", "two"));
    seed(slash_, a1.user, "Sent", mail("x3", "three"));
    // A byte limit of 1 is passed by the first message copied. The run stops there with status
    // 118, prints the limit notice once, never starts Sent, and still prints its statistics.
    ProcessResult r = run(a1, a2, {"--exitwhenover", "1"});
    EXPECT_EQ(r.status, 118) << explain(r);
    EXPECT_EQ(copy_lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(count_of(r.out, "Maximum bytes transferred reached, "), 1) << r.out;
    EXPECT_EQ(loop_order(r.out), std::vector<std::string>{"INBOX"}) << r.out;
    EXPECT_NE(r.out.find("++++ Statistics"), std::string::npos);
    EXPECT_EQ(list_messages(slash_, a2.user, "INBOX").size(), 1u);
  }
  {
    SCOPED_TRACE("quota");
    UserLease l1 = lease_spare_user(slash_);
    // The destination is the fixture's user "tiny". The expectations are that the first 12 KB
    // message lands and the second fails to append, ending with status 113.
    UserLease tiny = lease_user(slash_, "tiny");
    Account a1{&slash_, l1.user()}, a2{&slash_, tiny.user()};
    const std::string body = std::string(12000, 'q') + "\n";
    seed(slash_, a1.user, "INBOX", mail("q1", "first", body));
    seed(slash_, a1.user, "INBOX", mail("q2", "second", body));
    ProcessResult r = run(a1, a2);
    EXPECT_EQ(r.status, 113) << explain(r);
    // The failure summary begins with a CRLF-terminated heading, followed by the failed message's
    // line.
    EXPECT_NE(r.out.find("Failed Message Transfers\r\nmsg INBOX/2 {"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(From: Ann Example <ann@example.org>; Subject: second; Date: Mon, 01 Jan 2024"),
              std::string::npos)
        << r.out;
    // The failed message's size is printed starting with "12.".
    EXPECT_NE(r.out.find("could not append msg INBOX/2 (12."), std::string::npos) << r.out;
    EXPECT_EQ(subjects(slash_, a2.user, "INBOX"), std::multiset<std::string>{"first"});
  }
  {
    SCOPED_TRACE("subfolder1");
    UserLease l1 = lease_spare_user(slash_);
    UserLease l2 = lease_spare_user(slash_);
    Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
    seed(slash_, a1.user, "INBOX", mail("s1", "one"));
    // A --subfolder1 naming a folder host 1 lacks ends the run with status 21 before anything is
    // copied.
    ProcessResult r = run(a1, a2, {"--subfolder1", "NoSuchFolder"});
    EXPECT_EQ(r.status, 21) << explain(r);
    EXPECT_EQ(list_messages(slash_, a2.user, "INBOX").size(), 0u);
  }
}

TEST_F(TransferE2E, FolderSelectionAndOrder) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  // Together with INBOX, host 1 has six folders, and "Work/Old" is the child of "Work".
  for (const char* f : {"Archive", "Sent", "Trash", "Work", "Work/Old"}) create_folder(slash_, a1.user, f);
  using V = std::vector<std::string>;
  struct Case {
    V args;
    V order;
  };
  // A missing --folder name ("Nope") is dropped without failing, and chosen folders run in sorted
  // order, not command order. --include adds to --folder. Naming INBOX as both first and last
  // makes the loop take it twice.
  const std::vector<Case> cases = {
      {{}, {"Archive", "INBOX", "Sent", "Trash", "Work", "Work/Old"}},
      {{"--folder", "Sent", "--folder", "INBOX", "--folder", "Nope"}, {"INBOX", "Sent"}},
      {{"--folder", "Sent", "--include", "^Arch"}, {"Archive", "Sent"}},
      {{"--exclude", "Trash", "--exclude", "^Work"}, {"Archive", "INBOX", "Sent"}},
      {{"--folderfirst", "Trash", "--folderlast", "INBOX"}, {"Trash", "Archive", "Sent", "Work", "Work/Old", "INBOX"}},
      {{"--folderrec", "Work"}, {"Work", "Work/Old"}},
      {{"--folder", "INBOX", "--folderfirst", "INBOX", "--folderlast", "INBOX"}, {"INBOX", "INBOX"}},
  };
  for (const auto& c : cases) {
    // The arguments joined with spaces serve as the trace label; the default case gets an empty
    // label.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    ProcessResult r = run(a1, a2, c.args);
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(loop_order(r.out), c.order) << r.out;
  }
}

TEST_F(TransferE2E, FolderNamesWithQuoteAndBackslash) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  // Folder names containing a double quote, a backslash, or both.
  const std::vector<std::string> folders = {"Say \"hi\"", "Back\\slash", "Both \\\" here"};
  for (const auto& f : folders) seed(slash_, a1.user, f, mail("q-" + f, "in " + f));
  // With --subscribeall, every folder created on host 2 must also be subscribed.
  ProcessResult r = run(a1, a2, {"--subscribeall"});
  ASSERT_EQ(r.status, 0) << explain(r);
  for (const auto& f : folders) EXPECT_EQ(subjects(slash_, a2.user, f), std::multiset<std::string>{"in " + f}) << f;
  std::vector<std::string> subscribed = list_folders(slash_, a2.user, true);
  for (const auto& f : folders)
    EXPECT_NE(std::find(subscribed.begin(), subscribed.end(), f), subscribed.end()) << f;
  // A rerun without --subscribeall must still match every message.
  r = run(a1, a2);
  EXPECT_EQ(r.status, 0) << explain(r);
  EXPECT_TRUE(copy_lines(r.out).empty()) << r.out;
}

// A terminate signal lets the message under way finish, starts no further
// folder, and still ends the run in order.
TEST_F(TransferE2E, TerminateSignalEndsTheRunInOrder) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  // 40 INBOX messages at 5 per second take about 8 seconds, leaving time to signal mid-folder
  // while Sent is still waiting.
  for (int i = 0; i < 40; ++i) seed(slash_, a1.user, "INBOX", mail("t" + std::to_string(i), "m" + std::to_string(i)));
  seed(slash_, a1.user, "Sent", mail("sent", "sent"));
  // The run writes its pid here, and the file must be gone once it ends.
  const std::string pidfile = dir_ + "/run.pid";

  // The process is started by hand rather than with run(), so its output can be read while it
  // runs.
  std::vector<std::string> args = argv(a1, a2, {"--maxmessagespersecond", "5", "--pidfile", pidfile});
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child sends both stdout and stderr into the pipe.
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    // Status 126 marks a failed chdir and 127 a failed exec. In either case the parent sees no
    // copy lines and fails on signalled.
    if (chdir(dir_.c_str()) != 0) _exit(126);
    setenv("HOME", dir_.c_str(), 1);
    std::vector<char*> cargs;
    // execv takes cargs[0] as the program path. The pointers refer into args, which stays alive
    // until the exec.
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    _exit(127);
  }
  // The parent must close its write end, or the read would never see end-of-file once the child
  // exits.
  close(out[1]);
  std::string text;
  bool signalled = false;
  // The 120-second deadline bounds the test. The one-second poll timeout lets the deadline be
  // checked even when no output arrives.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    // End-of-file or a read error ends the collection.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The whole text is parsed again after each chunk. SIGTERM is sent once, after three copies
    // have been printed.
    if (!signalled && copy_lines(text).size() >= 3) {
      kill(pid, SIGTERM);
      signalled = true;
    }
  }
  close(out[0]);
  int wstatus = 0;
  // Blocks until the child is reaped, so wstatus holds its final state.
  waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(signalled) << text;
  // The run must exit on its own rather than be killed by the signal.
  ASSERT_TRUE(WIFEXITED(wstatus)) << text;

  std::size_t copied = copy_lines(text).size();
  EXPECT_LT(copied, 40u) << text;
  // As many messages on host 2 as copy lines printed means the message under way finished and no
  // printed copy went missing.
  EXPECT_EQ(list_messages(slash_, a2.user, "INBOX").size(), copied);
  EXPECT_EQ(loop_order(text), std::vector<std::string>{"INBOX"}) << text;
  // The final count must match the copies, and the trailing newline rules out a longer number.
  EXPECT_NE(text.find("Messages transferred : " + std::to_string(copied) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("++++ Statistics"), std::string::npos) << text;
  struct stat st {};
  // A failing stat means the pid file was removed.
  EXPECT_NE(stat(pidfile.c_str(), &st), 0) << "pid file left behind";
}

}  // namespace
}  // namespace tidewell::testing

namespace tidewell::testing {
namespace {

// A fresh "INBOX."-prefixed destination holds no name to guess its prefix
// from, and a source parent made only by its child is listed \Noselect: the
// run must still put every folder where the server keeps them, without errors.
TEST_F(TransferE2E, FreshPrefixedDestinationAndListedOnlyParents) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(dot_);
  Account a1{&slash_, l1.user()}, a2{&dot_, l2.user()};
  // seed_message is used directly, so "Projects" exists on host 1 only as the listed parent of its
  // child.
  seed_message(slash_, a1.user, "Projects/Tidewell", mail("p1", "deep one"));
  seed_message(slash_, a1.user, "INBOX", mail("i1", "inbox one"));
  // Precondition: host 2 lists only INBOX, so no other name shows its prefix.
  ASSERT_EQ(list_folders(dot_, a2.user), std::vector<std::string>{"INBOX"});

  auto r = run(a1, a2);
  ASSERT_EQ(r.status, 0) << explain(r);
  // The engine must still settle on the "." separator and the "INBOX." prefix.
  EXPECT_NE(r.out.find("Host2: separator [.] prefix [INBOX.]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Could not select"), std::string::npos) << r.out;
  // "Projects/Tidewell" must land at its dot-layout name under the prefix.
  EXPECT_EQ(subjects(dot_, a2.user, "INBOX.Projects.Tidewell"), std::multiset<std::string>{"deep one"});
  EXPECT_EQ(subjects(dot_, a2.user, "INBOX"), std::multiset<std::string>{"inbox one"});

  auto again = run(a1, a2);
  ASSERT_EQ(again.status, 0) << explain(again);
  // A second run must find every message already in place.
  EXPECT_TRUE(copy_lines(again.out).empty()) << again.out;
}

// Host 2 lists "Archive" only as the parent of "Archive/2024": the run
// must make it a real folder and copy into it, not count it as present.
TEST_F(TransferE2E, Host2ParentListedOnlyIsCreatedAndFilled) {
  UserLease l1 = lease_spare_user(slash_);
  UserLease l2 = lease_spare_user(slash_);
  Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  // On host 1, "Archive" is a real folder holding its own message.
  create_folder(slash_, a1.user, "Archive");
  seed_message(slash_, a1.user, "Archive", mail("a1", "archived"));
  seed_message(slash_, a1.user, "Archive/2024", mail("a2", "archived 2024"));
  // On host 2 only the child is seeded, so "Archive" exists there just as a parent name. The
  // child's message is identical on both sides and must not be copied again.
  seed_message(slash_, a2.user, "Archive/2024", mail("a2", "archived 2024"));

  auto r = run(a1, a2);
  ASSERT_EQ(r.status, 0) << explain(r);
  // No folder may fail to open, including the parent that was only listed before the run.
  EXPECT_EQ(r.out.find("Could not select"), std::string::npos) << r.out;
  EXPECT_EQ(subjects(slash_, a2.user, "Archive"), std::multiset<std::string>{"archived"});
  EXPECT_EQ(subjects(slash_, a2.user, "Archive/2024"), std::multiset<std::string>{"archived 2024"});
}

}  // namespace
}  // namespace tidewell::testing
