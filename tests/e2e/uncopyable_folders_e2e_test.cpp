// test-label: e2e
// Host-1 folders that cannot be copied: a name holding a NUL, or a host-2
// name deeper or longer than a folder name may be. Each is one counted
// error naming it, the other folders are copied, and --delete2folders
// deletes no host-2 folder, since which one holds such a folder's copy is
// not known.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/dovecot.hpp"
#include "support/fake_imap_server.hpp"
#include "support/mail_runs.hpp"
#include "support/process.hpp"
#include "support/scripted_host1.hpp"
#include "support/two_servers.hpp"

namespace tidewell::testing {
namespace {

// `levels` levels of "a" joined by "/".
std::string deep(std::size_t levels) {
  std::string out = "a";
  for (std::size_t i = 1; i < levels; ++i) out += "/a";
  return out;
}

// A scripted host 1 listing INBOX, with two messages, and the folder whose
// LIST form is `odd`.
Script inbox_and(const std::string& odd) {
  const Scripted a{1, 1, scripted_mail("a")}, b{2, 2, scripted_mail("b")};
  Script s = listed({"INBOX", odd});
  opened(s, "INBOX", 2, "1 2");
  opened(s, "INBOX", 2, "1 2")
      .expect("{tag} UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID RECEIVED)] FLAGS INTERNALDATE)")
      .send(facts_answer({a, b}))
      .expect("{tag} UID FETCH 1:2 (BODY.PEEK[])")
      .send(bodies_answer({a, b}))
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK done"})
      .wait_close();
  return s;
}

TEST(UncopyableFoldersE2E, SetAsideWhileTheOthersAreCopied) {
  auto slash = slash_server();
  ASSERT_TRUE(slash);
  const std::string huge = deep(20000);
  struct Case {
    const char* what;
    std::string name;    // as host 1 has it
    std::string listed;  // as its LIST answer writes it
    std::string shown;   // in the lines of the run
    std::string reason;
  } cases[] = {
      {"a NUL", std::string("A\0B", 3), "{3}\r\n" + std::string("A\0B", 3), "A\\x00B",
       "its name holds a NUL character, at which host2 would cut it"},
      {"300 levels", deep(300), "\"" + deep(300) + "\"", deep(300).substr(0, 100) + "...",
       "its host2 name has 300 levels, more than the 256 a folder name may have"},
      {"20000 levels, 40 KB", huge, "\"" + huge + "\"", huge.substr(0, 100) + "...",
       "its host2 name is 39999 bytes long, more than the 4096 a folder name may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserLease to = lease_spare_user(*slash);
    // A folder host 1 lacks by name: it might hold that folder's copy.
    seed_message(*slash, to.user(), "Orphan", scripted_mail("orphan"));
    FakeImapServer host1(inbox_and(c.listed));
    ProcessResult r = run_into(host1.port(), {&*slash, to.user()}, {"--delete2folders"});
    EXPECT_EQ(r.status, 116) << r.out << r.err;  // EXIT_ERR_CREATE
    EXPECT_EQ(lines_with(r.out, "Could not create folder for host1 folder [" + c.shown + "]: " + c.reason +
                                    "; the folder is not copied"),
              std::vector<std::string>{"Could not create folder for host1 folder [" + c.shown + "]: " + c.reason +
                                       "; the folder is not copied"})
        << r.out;
    EXPECT_NE(r.out.find("Detected 1 errors"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("++++ 1 folders to sync"), std::string::npos) << r.out;
    EXPECT_EQ(lines_with(r.out, "Not deleting any folder on host2 (--delete2folders): host1 folder [" + c.shown +
                                    "] cannot be copied, so which host2 folder holds it is not known")
                  .size(),
              1u)
        << r.out;
    EXPECT_TRUE(lines_with(r.out, "Deleting folder").empty()) << r.out;
    expect_ended_in_order(host1, r);
    // Host 1 was asked nothing under the name.
    for (const std::string& line : host1.received())
      EXPECT_EQ(line.find(c.name.substr(0, 40)), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(subjects(*slash, to.user(), "INBOX"), (std::multiset<std::string>{"a", "b"}));
    const std::vector<std::string> folders = list_folders(*slash, to.user());
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()), (std::set<std::string>{"INBOX", "Orphan"}));
    EXPECT_EQ(subjects(*slash, to.user(), "Orphan"), std::multiset<std::string>{"orphan"});
  }
}

}  // namespace
}  // namespace tidewell::testing
