// test-label: imap
// Folder sizes against the scripted server: a window of folders measured in
// one round trip, folders that cannot be selected, and a lost connection.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "support/fake_imap_server.hpp"
#include "support/fake_session.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using testing::FakeImapServer;
using testing::LogCapture;
using testing::Script;

Script preauth() { return std::move(Script().greet("* PREAUTH fake server ready")); }

// Every command of the window is read before the first answer goes out: the
// script only answers once all of them came, so a command sent after an
// answer was awaited would stall the exchange.
Script window_of_three() {
  return std::move(preauth()
                       .expect("{*} SELECT \"Sized\"")
                       .expect("{*} UID FETCH 1:* (RFC822.SIZE)")
                       .expect("{*} SELECT \"Gone\"")
                       .expect("{*} UID FETCH 1:* (RFC822.SIZE)")
                       .expect("{*} SELECT \"Empty\"")
                       .expect("{*} UID FETCH 1:* (RFC822.SIZE)")
                       .reply("* 2 EXISTS")
                       .reply("A0001 OK [READ-WRITE] selected")
                       .reply("* 1 FETCH (UID 4 RFC822.SIZE 100)")
                       .reply("* 2 FETCH (UID 9 RFC822.SIZE 250)")
                       .reply("A0002 OK fetched")
                       .reply("A0003 NO no such folder")
                       .reply("A0004 NO no folder selected")
                       .reply("* 0 EXISTS")
                       .reply("A0005 OK [READ-WRITE] selected")
                       .reply("A0006 OK fetched")
                       .wait_close());
}

TEST(FolderSizes, OneWindowInOneRoundTrip) {
  struct Case {
    const char* what;
    bool log_unselected;
  };
  for (const Case c : {Case{"host 1 logs the folder it cannot select", true},
                       Case{"host 2 shows it as missing instead", false}}) {
    FakeImapServer server(window_of_three());
    auto conn = testing::scripted_conn(server.port(), "Host1");
    conn->imap = ImapClient::connect("127.0.0.1", server.port(), std::chrono::seconds(5));
    LogCapture log;
    std::vector<std::optional<FolderSize>> sizes =
        conn->sizes_collect(conn->sizes_send({"Sized", "Gone", "Empty"}), c.log_unselected);
    ASSERT_EQ(sizes.size(), 3u) << c.what;
    ASSERT_TRUE(sizes[0]) << c.what;
    EXPECT_EQ(sizes[0]->bytes, 350) << c.what;
    EXPECT_EQ(sizes[0]->messages, 2) << c.what;
    EXPECT_EQ(sizes[0]->biggest, 250) << c.what;
    EXPECT_FALSE(sizes[1]) << c.what;
    ASSERT_TRUE(sizes[2]) << c.what;  // selectable and empty: not a missing folder
    EXPECT_EQ(sizes[2]->messages, 0) << c.what;
    EXPECT_EQ(conn->last_error, "SELECT answered NO") << c.what;
    EXPECT_EQ(log.has("folder_size: select failed for [Gone] on Host1"), c.log_unselected) << c.what;
    conn->imap.reset();
    EXPECT_TRUE(server.wait()) << c.what;
    EXPECT_EQ(server.failures(), std::vector<std::string>{}) << c.what;
  }
}

// A connection lost while the window is in flight, or never opened: every
// folder is tried the one-by-one way and none looks measured.
TEST(FolderSizes, LostConnectionMeasuresNothing) {
  struct Case {
    const char* what;
    bool connected;
  };
  for (const Case c : {Case{"lost in flight", true}, Case{"never connected", false}}) {
    FakeImapServer server(std::move(preauth().expect("{*} SELECT \"A\"").drop()));
    auto conn = testing::scripted_conn(server.port(), "Host2");
    if (c.connected) conn->imap = ImapClient::connect("127.0.0.1", server.port(), std::chrono::seconds(5));
    std::vector<std::optional<FolderSize>> sizes = conn->sizes_collect(conn->sizes_send({"A", "B"}), true);
    ASSERT_EQ(sizes.size(), 2u) << c.what;
    EXPECT_FALSE(sizes[0] || sizes[1]) << c.what;
    conn->imap.reset();
    if (c.connected) {
      EXPECT_TRUE(server.wait()) << c.what;
    }
  }
}

// Sizes a hostile server gives: one beyond 64 bits makes its line malformed
// (skipped, as a line without a size is), and a sum beyond 64 bits stays at
// the largest value. Both the window and the one-by-one way.
TEST(FolderSizes, NumbersBeyondSixtyFourBits) {
  struct Case {
    const char* what;
    std::vector<std::string> fetched;
    FolderSize expected;
  };
  const std::string max = "9223372036854775807";
  const Case cases[] = {
      {"a size beyond 64 bits",
       {"* 1 FETCH (UID 1 RFC822.SIZE 99999999999999999999)", "* 2 FETCH (UID 2 RFC822.SIZE 100)"},
       {.bytes = 100, .messages = 1, .biggest = 100}},
      {"a sum beyond 64 bits",
       {"* 1 FETCH (UID 1 RFC822.SIZE " + max + ")", "* 2 FETCH (UID 2 RFC822.SIZE " + max + ")"},
       {.bytes = INT64_MAX, .messages = 2, .biggest = INT64_MAX}},
  };
  for (const Case& c : cases) {
    for (bool window : {true, false}) {
      Script script = preauth();
      if (window) script.expect("{*} SELECT \"Big\"").expect("{*} UID FETCH 1:* (RFC822.SIZE)");
      else script.on("{tag} SELECT \"Big\"", {"* 2 EXISTS", "{tag} OK [READ-WRITE] selected"});
      if (window) script.reply("* 2 EXISTS").reply("A0001 OK [READ-WRITE] selected");
      else script.expect("{tag} UID FETCH 1:* (RFC822.SIZE)");
      for (const std::string& line : c.fetched) script.reply(line);
      script.reply(window ? "A0002 OK fetched" : "{tag} OK fetched").wait_close();
      FakeImapServer server(std::move(script));
      auto conn = testing::scripted_conn(server.port(), "Host1");
      conn->imap = ImapClient::connect("127.0.0.1", server.port(), std::chrono::seconds(5));
      std::optional<FolderSize> size;
      if (window) size = conn->sizes_collect(conn->sizes_send({"Big"}), true).at(0);
      else size = conn->folder_size("Big");
      const std::string what = std::string(c.what) + (window ? ", window" : ", one by one");
      ASSERT_TRUE(size) << what;
      EXPECT_EQ(size->bytes, c.expected.bytes) << what;
      EXPECT_EQ(size->messages, c.expected.messages) << what;
      EXPECT_EQ(size->biggest, c.expected.biggest) << what;
      conn->imap.reset();
      EXPECT_TRUE(server.wait()) << what;
      EXPECT_EQ(server.failures(), std::vector<std::string>{}) << what;
    }
  }
}

}  // namespace
}  // namespace tidewell
