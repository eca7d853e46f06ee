// test-label: e2e
// Whole runs that delete: extra host-2 messages, copied host-1 messages and
// their emptied folder, host-2 folders without a host-1 counterpart; and
// runs that must delete nothing.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dovecot.hpp"
#include "support/fake_imap_server.hpp"
#include "support/process.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

// Builds a CRLF message whose id appears in the Subject, the Message-ID local part and the body,
// so ids_in can recover it. A pad of 5000 'p' characters puts the message over the --maxsize 3000
// limit that later tests use.
std::string message(const std::string& id, std::size_t pad = 0) {
  return "From: sender@example.org\r\nTo: rcpt@example.org\r\nSubject: message " + id + "\r\nMessage-ID: <" + id +
         "@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody of " + id + "\r\n" +
         std::string(pad, 'p') + "\r\n";
}

// The Message-ID local parts of a folder's messages; empty when the folder does not exist.
std::multiset<std::string> ids_in(const ImapServerInfo& s, const std::string& user, const std::string& folder) {
  // A missing folder and an empty one both give an empty set, so a case expecting nothing left
  // covers a deleted folder too.
  std::vector<std::string> folders = list_folders(s, user);
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) return {};
  std::multiset<std::string> ids;
  for (const StoredMessage& m : list_messages(s, user, folder)) {
    std::size_t b = m.body.find("Message-ID: <");
    std::size_t e = m.body.find('@', b);
    if (b != std::string::npos && e != std::string::npos) ids.insert(m.body.substr(b + 13, e - b - 13));
  }
  return ids;
}

ProcessResult run_sync(const ImapServerInfo& s, int port1, const std::string& user1, const std::string& pass1,
                       const UserLease& to, const std::vector<std::string>& extra) {
  // Each run gets a fresh temporary home directory, so no state from an earlier run in the same
  // test can affect it.
  std::string home = make_temp_dir("tw-del");
  // Both hosts use the same host name. Only host 1's port is a parameter, so a fake server can
  // stand in for host 1 while host 2 stays the real server.
  std::vector<std::string> argv{tidewell_bin(), "--host1", s.host, "--port1", std::to_string(port1), "--user1",
                                user1, "--password1", pass1, "--host2", s.host, "--port2", std::to_string(s.port),
                                "--user2", to.user(), "--password2", to.password(), "--nolog"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run_process(argv, run_options(home));
}

ProcessResult run_sync(const ImapServerInfo& s, const UserLease& from, const UserLease& to,
                       const std::vector<std::string>& extra) {
  // Both accounts are leases on the same server, and host 1 uses that server's own port.
  return run_sync(s, s.port, from.user(), from.password(), to, extra);
}

TEST(Delete2, RemovesExactlyTheHost2MessagesHost1Lacks) {
  auto s = slash_server();
  ASSERT_TRUE(s);
  for (bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    UserLease a = lease_spare_user(*s), b = lease_spare_user(*s);
    // Host 1 holds a1, a2, a3 and big. Host 2 holds copies of a2 and big at UIDs 1 and 2, and
    // extras x1 and x2 at UIDs 3 and 4.
    for (const char* id : {"a1", "a2", "a3"}) seed_message(*s, a.user(), "INBOX", message(id));
    seed_message(*s, a.user(), "INBOX", message("big", 5000));  // left out by --maxsize
    // Host 2: two copies of host-1 messages (UIDs 1, 2), two extras (3, 4),
    // and an extra in a folder that host 1 does not have.
    for (const char* id : {"a2"}) seed_message(*s, b.user(), "INBOX", message(id));
    seed_message(*s, b.user(), "INBOX", message("big", 5000));
    for (const char* id : {"x1", "x2"}) seed_message(*s, b.user(), "INBOX", message(id));
    seed_message(*s, b.user(), "Extra", message("x3"));

    // --maxsize leaves big out of the pass, yet its host-2 copy must survive; only UIDs 3 and 4
    // may be marked. --debugimap1 echoes host 1's commands so the header fetches can be counted.
    std::vector<std::string> extra{"--delete2", "--maxsize", "3000", "--folder", "INBOX", "--debugimap1"};
    if (dry) extra.push_back("--dry");
    ProcessResult r = run_sync(*s, a, b, extra);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The identities the pass read serve the deletion too: host 1's headers
    // are asked for once, not once more per message.
    int header_fetches = 0;
    // Only lines starting with "> " are counted, which are the commands sent, not the server's
    // replies that also mention HEADER.FIELDS.
    for (const std::string& line : lines_with(r.out, "HEADER.FIELDS"))
      if (line.rfind("> ", 0) == 0) ++header_fetches;
    EXPECT_EQ(header_fetches, 1) << r.out;
    // The dry run must print the same two marking lines as the real run while leaving host 2
    // unchanged.
    EXPECT_EQ(lines_with(r.out, "marked \\Deleted"),
              (std::vector<std::string>{"Host2: msg INBOX/3 marked \\Deleted", "Host2: msg INBOX/4 marked \\Deleted"}))
        << r.out;
    // In the real run a1 and a3 are copied and x1 and x2 expunged. The dry run leaves host 2 as
    // seeded.
    std::multiset<std::string> want =
        dry ? std::multiset<std::string>{"a2", "big", "x1", "x2"} : std::multiset<std::string>{"a1", "a2", "a3", "big"};
    EXPECT_EQ(ids_in(*s, b.user(), "INBOX"), want);
    // --folder INBOX restricts the run, so the host-2-only folder Extra keeps x3.
    EXPECT_EQ(ids_in(*s, b.user(), "Extra"), std::multiset<std::string>{"x3"});
    EXPECT_EQ(ids_in(*s, a.user(), "INBOX"), (std::multiset<std::string>{"a1", "a2", "a3", "big"}));
    // No copy may be left carrying \Deleted. The real run expunges what it marked, and the dry run
    // marks nothing.
    for (const StoredMessage& m : list_messages(*s, b.user(), "INBOX"))
      EXPECT_EQ(std::count(m.flags.begin(), m.flags.end(), "\\Deleted"), 0) << m.uid;
  }
}

TEST(Delete1, EmptiesAndRemovesTheHost1FolderOnlyAfterACompleteCopy) {
  auto s = slash_server();
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool one_already_on_host2;
    // host1_left is compared through ids_in, so an empty set matches both a deleted folder and an
    // emptied one.
    std::multiset<std::string> host1_left;  // in Old; empty when the folder is gone
    bool folder_deleted;
    bool left_flagged_deleted;
  } cases[] = {
      {"delete1 expunge1 delete1emptyfolders", {"--delete1", "--expunge1", "--delete1emptyfolders"}, false, {}, true,
       false},
      {"without expunge1 the flagged messages keep the folder",
       {"--delete1", "--delete1emptyfolders"}, false, {"o1", "o2", "o3"}, false, true},
      {"a message already on host 2 stays, and so does the folder",
       {"--delete1", "--expunge1", "--delete1emptyfolders"}, true, {"o2"}, false, false},
      {"dry run deletes nothing", {"--delete1", "--expunge1", "--delete1emptyfolders", "--dry"}, false,
       {"o1", "o2", "o3"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease a = lease_spare_user(*s), b = lease_spare_user(*s);
    for (const char* id : {"o1", "o2", "o3"}) seed_message(*s, a.user(), "Old", message(id));
    seed_message(*s, a.user(), "INBOX", message("i1"));
    // With o2 already on host 2, o2 is expected to stay on host 1 unflagged, which keeps Old from
    // being removed.
    if (c.one_already_on_host2) seed_message(*s, b.user(), "Old", message("o2"));

    std::vector<std::string> extra{"--folder", "Old"};
    extra.insert(extra.end(), c.options.begin(), c.options.end());
    ProcessResult r = run_sync(*s, a, b, extra);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> h1_folders = list_folders(*s, a.user());
    bool old_exists = std::find(h1_folders.begin(), h1_folders.end(), "Old") != h1_folders.end();
    EXPECT_EQ(!old_exists, c.folder_deleted);
    EXPECT_EQ(lines_with(r.out, "Host1: deleted empty folder [Old]").size(), c.folder_deleted ? 1u : 0u) << r.out;
    EXPECT_EQ(ids_in(*s, a.user(), "Old"), c.host1_left);
    // Flags are checked only while Old exists; when it was deleted there are no messages to
    // inspect.
    if (old_exists) {
      for (const StoredMessage& m : list_messages(*s, a.user(), "Old"))
        EXPECT_EQ(std::count(m.flags.begin(), m.flags.end(), "\\Deleted"), c.left_flagged_deleted ? 1 : 0) << m.uid;
    }
    EXPECT_EQ(ids_in(*s, a.user(), "INBOX"), std::multiset<std::string>{"i1"});
    std::multiset<std::string> h2_old = ids_in(*s, b.user(), "Old");
    // A dry run copies nothing to host 2. Every other case must leave all three messages there,
    // including the one seeded beforehand.
    if (std::find(c.options.begin(), c.options.end(), "--dry") != c.options.end())
      EXPECT_TRUE(h2_old.empty());
    else
      EXPECT_EQ(h2_old, (std::multiset<std::string>{"o1", "o2", "o3"}));
  }
}

// A --delete1 run that left host 1's messages marked \Deleted (without
// --expunge1, or cut before it) is followed by one with --expunge1. Those
// marks are this program's own and never reach host 2: its flag update
// stores none, so neither the expunge of --delete2 nor a later one on host 2
// takes a copy away. Host 1 is emptied as asked; host 2 keeps all five.
TEST(Delete1, ItsOwnMarksNeverReachHost2) {
  auto s = slash_server();
  ASSERT_TRUE(s);
  const std::multiset<std::string> ids = {"d1", "d2", "d3", "d4", "d5"};
  for (bool delete2 : {true, false}) {
    SCOPED_TRACE(delete2 ? "second run with --delete2" : "second run without --delete2");
    UserLease a = lease_spare_user(*s), b = lease_spare_user(*s);
    for (const std::string& id : ids) seed_message(*s, a.user(), "INBOX", message(id), {"\\Seen"});

    // The first run lacks --expunge1, so host 1's messages are left carrying \Seen and \Deleted,
    // as the loop below checks.
    ProcessResult first = run_sync(*s, a, b, {"--folder", "INBOX", "--delete1", "--delete2"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    for (const StoredMessage& m : list_messages(*s, a.user(), "INBOX"))
      EXPECT_EQ(std::set<std::string>(m.flags.begin(), m.flags.end()), (std::set<std::string>{"\\Seen", "\\Deleted"}));

    std::vector<std::string> extra{"--folder", "INBOX", "--delete1", "--expunge1"};
    if (delete2) extra.push_back("--delete2");
    ProcessResult second = run_sync(*s, a, b, extra);
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    // The second run must mark nothing on host 2 with or without --delete2. The five copies then
    // keep only \Seen, which shows that host 1's \Deleted never propagated.
    EXPECT_TRUE(lines_with(second.out, "marked \\Deleted").empty()) << second.out;
    EXPECT_EQ(ids_in(*s, a.user(), "INBOX"), std::multiset<std::string>{});
    EXPECT_EQ(ids_in(*s, b.user(), "INBOX"), ids);
    for (const StoredMessage& m : list_messages(*s, b.user(), "INBOX"))
      EXPECT_EQ(m.flags, std::vector<std::string>{"\\Seen"}) << m.uid;
  }
}

// Host 2's copies carry \Deleted already (another client's marks, or what
// an earlier --delete1 run left) when a --delete1 run comes. Host 1's
// \Deleted counts as absent: the flag update takes host 2's off before any
// expunge there, so no copy of a message host 1 keeps goes. Without the
// flag update nothing is expunged, and the run says why. A message new on
// host 1 is copied and marked there; a re-run copies nothing.
TEST(Delete1, MarksHost2AlreadyHasGoBeforeAnyExpunge) {
  auto s = slash_server();
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool taken_off;  // host 2's \Deleted taken off its copies
  } cases[] = {
      {"with --delete2", {"--delete2"}, true},
      {"with --expunge2", {"--expunge2"}, true},
      {"with --delete2 and --noresyncflags", {"--delete2", "--noresyncflags"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease a = lease_spare_user(*s), b = lease_spare_user(*s);
    // Host 1's flags by Message-ID; m14 is marked \Deleted by another client.
    std::map<std::string, std::set<std::string>> h1_flags;
    // Odd-numbered messages get \Seen and even ones no flags. m14 is then overwritten to {\Seen,
    // \Deleted} before it is seeded.
    for (int i = 1; i <= 14; ++i) {
      const std::string id = "m" + std::to_string(i);
      h1_flags[id] = i % 2 ? std::set<std::string>{"\\Seen"} : std::set<std::string>{};
      if (i == 14) h1_flags[id] = {"\\Seen", "\\Deleted"};
      seed_message(*s, a.user(), "INBOX", message(id), {h1_flags[id].begin(), h1_flags[id].end()});
    }
    ProcessResult plain = run_sync(*s, a, b, {"--folder", "INBOX"});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    ASSERT_EQ(ids_in(*s, b.user(), "INBOX").size(), 14u);
    // Every host-2 copy gets \Deleted, added only where it is absent so the flag is never
    // duplicated.
    for (const StoredMessage& m : list_messages(*s, b.user(), "INBOX")) {
      std::vector<std::string> flags = m.flags;
      if (std::find(flags.begin(), flags.end(), "\\Deleted") == flags.end()) flags.push_back("\\Deleted");
      replace_flags(*s, b.user(), "INBOX", m.uid, flags);
    }
    // m15 exists only on host 1, so the --delete1 run has exactly one message to copy.
    seed_message(*s, a.user(), "INBOX", message("m15"));

    std::vector<std::string> extra{"--folder", "INBOX", "--delete1"};
    extra.insert(extra.end(), c.options.begin(), c.options.end());
    ProcessResult r = run_sync(*s, a, b, extra);
    const std::vector<std::string> held = lines_with(r.out, "Host2: folder [INBOX] not expunged (--delete1): ");
    if (c.taken_off) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(lines_with(r.out, "Detected 0 errors").size(), 1u) << r.out;
      EXPECT_TRUE(held.empty()) << r.out;
    } else {
      EXPECT_NE(r.status, 0) << r.out << r.err;
      // Thirteen copies match messages host 1 keeps. The fourteenth is m14, which is still on host
      // 1 but flagged \Deleted there.
      EXPECT_EQ(held, (std::vector<std::string>{
                          "Host2: folder [INBOX] not expunged (--delete1): 13 copies of messages host1 keeps and 1 "
                          "of a message still on host1 (flagged \\Deleted there, not expunged) carry \\Deleted: "
                          "--noresyncflags leaves host2's flags as they are (a run without --noresyncflags takes it "
                          "off)"}))
          << r.out;
    }
    // Exactly one copy line is expected: m15's.
    EXPECT_EQ(lines_with(r.out, "\t to INBOX/").size(), 1u) << r.out;
    EXPECT_TRUE(lines_with(r.out, "marked \\Deleted").empty()) << r.out;

    // Host 2 keeps every copy; host 1 keeps its 14 as they were, and only
    // m15, copied in this run, is marked there.
    std::map<std::string, std::set<std::string>> want1 = h1_flags;
    // m15 had no flags, so after being copied and marked by --delete1 it carries only \Deleted on
    // host 1.
    want1["m15"] = {"\\Deleted"};
    std::map<std::string, std::set<std::string>> want2 = h1_flags;
    // host 2's expected flags are host 1's without \Deleted, with \Deleted added back when the
    // mark stays. For example, m14 ends as {\Seen} with the flag update and {\Seen, \Deleted}
    // under --noresyncflags.
    for (auto& [id, flags] : want2) flags.erase("\\Deleted");
    for (auto& [id, flags] : want2)
      if (!c.taken_off) flags.insert("\\Deleted");
    // host 2's copy of m15 carries no flags, since only host 1's original was marked.
    want2["m15"] = {};
    const std::pair<const UserLease*, const std::map<std::string, std::set<std::string>>*> sides[] = {
        {&a, &want1}, {&b, &want2}};
    for (auto [user, want] : sides) {
      std::map<std::string, std::set<std::string>> got;
      for (const StoredMessage& m : list_messages(*s, user->user(), "INBOX")) {
        // Same extraction as ids_in, without the npos guard: every seeded message here has a
        // Message-ID header.
        const std::size_t at = m.body.find("Message-ID: <") + 13;
        got[m.body.substr(at, m.body.find('@', at) - at)] = {m.flags.begin(), m.flags.end()};
      }
      EXPECT_EQ(got, *want) << user->user();
    }

    // The same options rerun give the same status and copy nothing, so host 2 still holds 15
    // messages and m15 is not duplicated.
    ProcessResult again = run_sync(*s, a, b, extra);
    EXPECT_EQ(again.status, r.status) << again.out << again.err;
    EXPECT_TRUE(lines_with(again.out, "\t to INBOX/").empty()) << again.out;
    EXPECT_EQ(ids_in(*s, b.user(), "INBOX").size(), 15u);
  }
}

TEST(Delete2Folders, DeletesWhatNoFilterSpares) {
  auto s = slash_server();
  ASSERT_TRUE(s);
  const std::vector<std::string> extras = {"OldMail", "OldKeep", "Sent", "Other"};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::set<std::string> deleted;
    // A status of -1 means any nonzero exit status, accompanied by exactly one invalid-expression
    // error and no deletions.
    int status;
  } cases[] = {
      {"no filter", {}, {"OldMail", "OldKeep", "Sent", "Other"}, 0},
      {"only, between slashes", {"--delete2foldersonly", "/^Old/"}, {"OldMail", "OldKeep"}, 0},
      {"but not", {"--delete2foldersbutnot", "Keep"}, {"OldMail", "Sent", "Other"}, 0},
      {"both", {"--delete2foldersonly", "^Old", "--delete2foldersbutnot", "Keep"}, {"OldMail"}, 0},
      {"dry run", {"--dry"}, {}, 0},
      {"invalid only-pattern spares all", {"--delete2foldersonly", "Old("}, {}, -1},
      {"invalid but-not pattern spares all", {"--delete2foldersbutnot", "[Keep"}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserLease a = lease_spare_user(*s), b = lease_spare_user(*s);
    seed_message(*s, a.user(), "INBOX", message("i1"));
    seed_message(*s, a.user(), "Keep", message("k1"));
    seed_message(*s, b.user(), "INBOX", message("i1"));
    for (const auto& f : extras) create_folder(*s, b.user(), f);

    std::vector<std::string> extra{"--delete2folders"};
    extra.insert(extra.end(), c.options.begin(), c.options.end());
    ProcessResult r = run_sync(*s, a, b, extra);
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
    } else {
      EXPECT_NE(r.status, 0) << r.out << r.err;
      auto errors = lines_with(r.out, "is not a valid regular expression");
      ASSERT_EQ(errors.size(), 1u) << r.out;
      // The error line must quote the bad pattern in brackets, where c.options[1] is the pattern
      // given.
      EXPECT_NE(errors[0].find("[" + c.options[1] + "]"), std::string::npos) << errors[0];
      EXPECT_TRUE(lines_with(r.out, "Deleting folder").empty()) << r.out;
    }
    // The folder-deletion step is entered exactly once, even when a bad pattern leads it to delete
    // nothing.
    EXPECT_EQ(lines_with(r.out, "Entering delete_folders_in_2_not_in_1()").size(), 1u) << r.out;

    std::vector<std::string> after = list_folders(*s, b.user());
    std::set<std::string> h2(after.begin(), after.end());
    // INBOX and Keep must stay on host 2 in every case: Keep because host 1 has it, INBOX because
    // both hosts have it.
    EXPECT_TRUE(h2.count("INBOX") && h2.count("Keep"));
    for (const auto& f : extras) EXPECT_EQ(h2.count(f), c.deleted.count(f) ? 0u : 1u) << f << "\n" << r.out;
    // A dry run still announces the deletion of all four extras while deleting none.
    if (c.status >= 0 && std::find(c.options.begin(), c.options.end(), "--dry") != c.options.end()) {
      EXPECT_EQ(lines_with(r.out, "Deleting folder [").size(), extras.size()) << r.out;
    }
  }
}

TEST(Delete2Folders, AFailedHost1ListingDeletesNothing) {
  auto s = slash_server();
  ASSERT_TRUE(s);
  UserLease b = lease_spare_user(*s);
  for (const char* f : {"Archive", "Work", "Work/2024"}) create_folder(*s, b.user(), f);
  // Host 1 accepts the login and then fails every command, LIST included:
  // an empty listing must not make every host-2 folder look orphaned.
  Script script;
  // After login the fake host 1 answers every command with NO, so the folder listing fails rather
  // than coming back empty.
  script.greet("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] fake server ready")
      .on("{tag} LOGIN {*}", {"{tag} OK [CAPABILITY IMAP4rev1] logged in"});
  for (int i = 0; i < 60; ++i) script.on("{tag} {*}", {"{tag} NO [UNAVAILABLE] not today"});
  FakeImapServer host1(std::move(script));

  ProcessResult r = run_sync(*s, host1.port(), "alice", "pw", b, {"--delete2folders"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  // Output and error streams are joined because the stop message is accepted on either one.
  EXPECT_EQ(lines_with(r.out + r.err, "Stopping before any folder is copied or deleted: Host1: could not list folders: ")
                .size(),
            1u)
      << r.out << r.err;
  EXPECT_TRUE(lines_with(r.out, "Deleting folder").empty()) << r.out;
  std::vector<std::string> after = list_folders(*s, b.user());
  std::set<std::string> h2(after.begin(), after.end());
  // All four host-2 folders survive, which shows the failed listing was not taken as an empty host
  // 1.
  EXPECT_EQ(h2, (std::set<std::string>{"INBOX", "Archive", "Work", "Work/2024"}));
}

}  // namespace
}  // namespace tidewell::testing
