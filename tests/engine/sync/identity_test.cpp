// test-label: imap
// Message identity through a whole folder pass against scripted servers, one
// of which stores every 8-bit header byte as "X": the copy it holds is still
// the same message, so nothing is copied again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/fake_imap_server.hpp"
#include "support/fake_session.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::LogCapture;
using testing::Script;

// A folder holding one message whose identity headers are `header`.
Script folder_with(const std::string& uid, const std::string& header) {
  Script s;
  s.greet("* PREAUTH fake server ready")
      .on("{tag} SELECT \"INBOX\"", {"* 1 EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH " + uid, "{tag} OK done"})
      .expect("{tag} UID FETCH " + uid + " {*}")
      .send("* 1 FETCH (UID " + uid +
            " RFC822.SIZE 900 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
            "BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] {" +
            std::to_string(header.size()) + "}\r\n" + header + ")\r\n{tag} OK done\r\n")
      .wait_close();
  return s;
}

std::unique_ptr<ImapConnection> connected(FakeImapServer& server, const std::string& side) {
  return testing::preauth_conn(server, side, true);
}

TEST(MessageIdentity, ACopyWithEightBitBytesStoredAsXIsTheSameMessage) {
  const std::string real =
      "Message-ID: <caf\xe9@example.org>\r\nReceived: from h\xc3\xb4te.example by mx; Mon, 1 Jan 2024\r\n\r\n";
  const std::string rewritten =
      "Message-ID: <cafX@example.org>\r\nReceived: from hXXte.example by mx; Mon, 1 Jan 2024\r\n\r\n";
  struct Case {
    const char* what;
    std::string host1, host2;
  } cases[] = {
      {"host 2 rewrites", real, rewritten},
      {"host 1 rewrites", rewritten, real},
  };
  for (const Case& c : cases) {
    FakeImapServer host1(folder_with("3", c.host1));
    FakeImapServer host2(folder_with("7", c.host2));
    LogCapture log;
    Tidewell tw{SyncOptions{}};
    tw.conn1 = connected(host1, "Host1");
    tw.conn2 = connected(host2, "Host2");
    tw._sync_folder("INBOX", "INBOX");
    tw.conn1->imap.reset();
    tw.conn2->imap.reset();
    EXPECT_TRUE(host1.wait() && host2.wait()) << c.what;
    // Any fetch of the body or APPEND would stand here as a step not scripted.
    EXPECT_EQ(host1.failures(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(host2.failures(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(tw.counters.nb_msg_transferred, 0) << c.what;
    EXPECT_EQ(tw.counters.nb_msg_skipped, 1) << c.what;
    EXPECT_TRUE(tw.errors_log.empty()) << c.what << ::testing::PrintToString(tw.errors_log);
  }
}

}  // namespace
}  // namespace tidewell
