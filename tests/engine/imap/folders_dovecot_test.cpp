// test-label: imap
// Folder operations against the local Dovecot servers; what the server
// holds afterwards is read back with doveadm, not through our own code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "support/dovecot.hpp"
#include "support/log_capture.hpp"
#include "support/dovecot_session.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::ImapServerInfo;
using testing::UserLease;

using testing::LogCapture;

// Every connection here is logged in as the host named "Host2", the prefix that the log assertions
// below expect on each of our lines.
std::unique_ptr<ImapConnection> open_conn(const ImapServerInfo& server, const UserLease& lease) {
  return testing::logged_in_conn(server, lease, "Host2");
}

// The vector is taken by value, so the caller's copy keeps its order; it is used wherever the
// order of a listing is not what is being checked.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The string holds two levels written as UTF-8 bytes. The literal is split after each escape
// because a hex escape goes on reading hex digits, and the "b" of "bersicht" would otherwise
// become part of "\x9c".
const std::string kUmlaut = "Entw\xc3\xbc" "rfe/\xc3\x9c" "bersicht";  // UTF-8

TEST(FoldersDovecot, CreateListDelete) {
  // When no server of this kind is available, the result tests false and ASSERT_TRUE ends the test
  // before any user is leased.
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  UserLease lease = testing::lease_spare_user(*server);
  auto conn = open_conn(*server, lease);

  // Names as the server lists them: modified UTF-7 for non-ASCII.
  const std::vector<std::string> utf8_names = {"Work/2024/Q1", "With blank/x", "say \"hi\"", "back\\slash",
                                               kUmlaut, "archive", "Archive"};
  for (const std::string& name : utf8_names) {
    SCOPED_TRACE(name);
    // Each name is sent in modified UTF-7. With "/" as the separator, a name such as
    // "Work/2024/Q1" also creates "Work" and "Work/2024", which is why those appear in the
    // expected listing.
    EXPECT_TRUE(conn->create_folder_with_parents(imap_utf7_encode(name), "/"));
  }
  // These are the expected folders in UTF-8, as doveadm reports them. The list holds every created
  // name, the parents made along the way ("Work", "Work/2024", "With blank" and the umlaut
  // parent), and INBOX, which exists without being created here. "archive" and "Archive" are kept
  // apart, so names are not folded by case.
  const std::vector<std::string> on_server = {"Archive",    "INBOX",    "Work",         "Work/2024",
                                              "Work/2024/Q1", "With blank", "With blank/x", "archive",
                                              "back\\slash",  "say \"hi\"", "Entw\xc3\xbc" "rfe",
                                              kUmlaut};
  // Both sides are sorted because the order doveadm prints in is not part of the check.
  EXPECT_EQ(sorted(testing::list_folders(*server, lease.user())), sorted(on_server));

  std::vector<std::string> encoded;
  // list_folders returns names in wire form, so the expected names are encoded before they are
  // compared.
  for (const std::string& name : on_server) encoded.push_back(imap_utf7_encode(name));
  std::vector<std::string> listed = conn->list_folders();
  // Unlike the doveadm listing, the order of our own listing is asserted. It must equal std::sort
  // of the encoded names, which is a bytewise order.
  EXPECT_EQ(listed, sorted(encoded));
  // Capitals sort first.
  EXPECT_LT(std::find(listed.begin(), listed.end(), "Archive"), std::find(listed.begin(), listed.end(), "INBOX"));
  // Together with the check above ("Archive" < "INBOX" < "archive"), this pins the order as
  // byte-by-byte: every uppercase ASCII letter sorts before every lowercase one, rather than the
  // two being folded together.
  EXPECT_LT(std::find(listed.begin(), listed.end(), "INBOX"), std::find(listed.begin(), listed.end(), "archive"));

  // Every name must be found, the parents created along the way included.
  for (const std::string& name : encoded) EXPECT_TRUE(conn->folder_exists(name)) << name;
  EXPECT_FALSE(conn->folder_exists("Nope"));
  // select_folder takes the encoded name, like every other call on the connection.
  EXPECT_TRUE(conn->select_folder(imap_utf7_encode(kUmlaut)));
  EXPECT_FALSE(conn->select_folder("Nope"));

  {
    // Existing levels are skipped; the server's ALREADYEXISTS counts as created
    // ("Work/" is not listed, but CREATE says it exists).
    LogCapture log;
    // "Work/" splits into the level "Work", which is listed and skipped, and "Work/" itself, which
    // is not listed. For that level a CREATE is sent, and the server's already-exists answer
    // counts as success. The two log lines below check each path.
    EXPECT_TRUE(conn->create_folder_with_parents("Work/", "/"));
    EXPECT_TRUE(log.has("Host2: folder [Work] already exists, skipping")) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.has("Host2: folder [Work/] already exists (server said so)"));
    // INBOX is reported as created even though no CREATE is sent for it, as the scripted test
    // shows.
    EXPECT_TRUE(conn->create_folder_with_parents("INBOX", "/"));
  }

  // Only the leaf is deleted; the check on "Work/2024" at the end shows that its parent stays.
  EXPECT_TRUE(conn->delete_folder("Work/2024/Q1"));
  EXPECT_TRUE(conn->delete_folder("say \"hi\""));
  EXPECT_TRUE(conn->delete_folder(imap_utf7_encode(kUmlaut)));
  EXPECT_FALSE(conn->delete_folder("Nope"));
  // The result is read back through doveadm, so these checks do not depend on our own LIST
  // parsing.
  std::vector<std::string> left = testing::list_folders(*server, lease.user());
  for (const std::string& gone : {std::string("Work/2024/Q1"), std::string("say \"hi\""), kUmlaut}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
  }
  // Deleting "Work/2024/Q1" leaves its parent exactly once.
  EXPECT_EQ(std::count(left.begin(), left.end(), "Work/2024"), 1);
}

// On a server that uses "." as its separator, the two missing levels under the existing INBOX are
// created in order.
TEST(FoldersDovecot, CreateUnderPrefix) {
  auto server = testing::dot_server();
  ASSERT_TRUE(server);
  UserLease lease = testing::lease_spare_user(*server);
  auto conn = open_conn(*server, lease);
  EXPECT_TRUE(conn->create_folder_with_parents("INBOX.Lists.Dev", "."));
  EXPECT_EQ(sorted(testing::list_folders(*server, lease.user())),
            sorted({"INBOX", "INBOX.Lists", "INBOX.Lists.Dev"}));
  // Here the order of our own listing is compared directly: the names are all ASCII and already in
  // byte order.
  EXPECT_EQ(conn->list_folders(), (std::vector<std::string>{"INBOX", "INBOX.Lists", "INBOX.Lists.Dev"}));
}

TEST(FoldersDovecot, EnsureSelectable) {
  auto server = testing::slash_server();
  ASSERT_TRUE(server);
  UserLease lease = testing::lease_spare_user(*server);
  const std::string user = lease.user();
  // Both folders are set up through the server's own tools, not through the code under test, so
  // "Empty" exists and holds nothing.
  testing::create_folder(*server, user, "Empty");
  // "Full" is created by seeding it with exactly one message, which gets UID 1.
  testing::seed_message(*server, user, "Full", "Subject: one\n\nbody\n");
  auto conn = open_conn(*server, lease);

  // An empty folder: initialised, left empty, selectable and subscribed.
  EXPECT_TRUE(conn->ensure_selectable("Empty", "/"));
  // The message appended to make the folder selectable is removed again, so the folder ends up
  // empty.
  EXPECT_TRUE(testing::list_messages(*server, user, "Empty").empty());
  // A missing folder is created with its parents first.
  EXPECT_TRUE(conn->ensure_selectable("New/Sub", "/"));
  // The folder is created along with its parent "New" before it is initialised.
  EXPECT_TRUE(testing::list_messages(*server, user, "New/Sub").empty());
  // The listing requested with true is used to check subscriptions: each folder that
  // ensure_selectable handled appears exactly once.
  std::vector<std::string> subscribed = testing::list_folders(*server, user, true);
  EXPECT_EQ(std::count(subscribed.begin(), subscribed.end(), "Empty"), 1);
  EXPECT_EQ(std::count(subscribed.begin(), subscribed.end(), "New/Sub"), 1);
  EXPECT_TRUE(conn->select_folder("Empty"));
  EXPECT_TRUE(conn->select_folder("New/Sub"));

  // A folder with messages gets nothing appended: the next UID is still the second.
  {
    LogCapture log;
    // The folder already holds one message, so the call only logs the count.
    EXPECT_TRUE(conn->ensure_selectable("Full", "/"));
    EXPECT_TRUE(log.has("Host2: folder [Full] already selectable (1 messages)"));
  }
  // A message appended and expunged during the call above would have taken UID 2, and this one
  // would then get 3. UIDs 1 and 2 show that nothing was appended.
  testing::seed_message(*server, user, "Full", "Subject: two\n\nbody\n");
  std::vector<testing::StoredMessage> full = testing::list_messages(*server, user, "Full");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].uid, "1");
  EXPECT_EQ(full[1].uid, "2");
}

}  // namespace
}  // namespace tidewell
