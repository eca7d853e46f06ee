// test-label: imap
// A folder pass whose host-2 connection goes away for good: the folder ends
// at once with one line that says why, instead of a failure per message.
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

using testing::FakeImapServer;
using testing::LogCapture;
using testing::Script;

std::string literal(const std::string& bytes) { return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes; }

std::unique_ptr<ImapConnection> connected(FakeImapServer& server, const std::string& side) {
  return testing::preauth_conn(server, side, true, 1.0);
}

// One pass over INBOX between two scripted servers, each script run to its
// end exactly as written: the counted errors and the messages copied.
struct Pass {
  std::vector<std::string> errors;
  int64_t transferred = 0;
};
Pass pass_between(Script host1, Script host2) {
  FakeImapServer server1(std::move(host1));
  FakeImapServer server2(std::move(host2));
  LogCapture log;
  Tidewell tw{SyncOptions{}};
  tw.clock.sleep = [](double) {};
  tw.conn1 = connected(server1, "Host1");
  tw.conn2 = connected(server2, "Host2");
  tw._sync_folder("INBOX", "INBOX");
  tw.conn1->imap.reset();
  tw.conn2->imap.reset();
  EXPECT_TRUE(server1.wait() && server2.wait());
  EXPECT_EQ(server1.failures(), std::vector<std::string>{});
  EXPECT_EQ(server2.failures(), std::vector<std::string>{});
  return {tw.errors_log, tw.counters.nb_msg_transferred};
}

TEST(LostConnection, Host2GoneForGoodEndsTheFolderWithOneLine) {
  std::string facts, bodies;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    const std::string body = "Message-ID: <m" + n + "@x>\r\nSubject: " + n + "\r\n\r\nbody\r\n";
    facts += "* " + n + " FETCH (UID " + n + " RFC822.SIZE " + std::to_string(body.size()) +
             " FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] " +
             literal("Message-ID: <m" + n + "@x>\r\n\r\n") + ")\r\n";
    bodies += "* " + n + " FETCH (UID " + n + " BODY[] " + literal(body) + ")\r\n";
  }
  Script host1;
  host1.greet("* PREAUTH fake server ready")
      .on("{tag} SELECT \"INBOX\"", {"* 3 EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH 1 2 3", "{tag} OK done"})
      .expect("{tag} UID FETCH 1:3 (UID {*}")
      .send(facts + "{tag} OK done\r\n")
      .expect("{tag} UID FETCH 1:3 (BODY.PEEK[])")
      .send(bodies + "{tag} OK done\r\n")
      // The From/Subject/Date of the one failed append, for its report.
      .on("{tag} UID FETCH 1 {*}", {"{tag} OK done"})
      .wait_close();
  Script host2;
  host2.greet("* PREAUTH fake server ready")
      .on("{tag} SELECT \"INBOX\"", {"* 0 EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH", "{tag} OK done"})
      .expect("{tag} APPEND {*}")
      .drop();
  // Messages 2 and 3 are neither fetched again nor reported one by one.
  Pass pass = pass_between(std::move(host1), std::move(host2));
  ASSERT_EQ(pass.errors.size(), 2u) << ::testing::PrintToString(pass.errors);
  EXPECT_EQ(pass.errors[0].rfind("could not append msg INBOX/1 ", 0), 0u) << pass.errors[0];
  EXPECT_EQ(pass.errors[1].rfind("Host2: connection lost (", 0), 0u) << pass.errors[1];
  EXPECT_NE(pass.errors[1].find("folder [INBOX] ended with 2 messages not copied"), std::string::npos)
      << pass.errors[1];
  EXPECT_EQ(pass.transferred, 0);
}

// A host-2 message that cannot be read while its connection stays up: any
// host-1 message could be its copy, so nothing is copied into the folder in
// this run, and one counted line says why.
TEST(LostConnection, UnreadableHost2MessageStopsTheFolderBeforeAnyCopy) {
  auto facts_line = [](int i) {
    const std::string n = std::to_string(i);
    return "* " + n + " FETCH (UID " + n + " RFC822.SIZE 40 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" " +
           "BODY[HEADER.FIELDS (MESSAGE-ID RECEIVED)] " + literal("Message-ID: <m" + n + "@x>\r\n\r\n") + ")\r\n";
  };
  Script host1;
  host1.greet("* PREAUTH fake server ready")
      .on("{tag} SELECT \"INBOX\"", {"* 2 EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH 1 2", "{tag} OK done"})
      .expect("{tag} UID FETCH 1:2 (UID {*}")
      .send(facts_line(1) + facts_line(2) + "{tag} OK done\r\n")
      .wait_close();
  Script host2;
  host2.greet("* PREAUTH fake server ready")
      .on("{tag} SELECT \"INBOX\"", {"* 2 EXISTS", "{tag} OK [READ-WRITE] selected"})
      .on("{tag} UID SEARCH ALL", {"* SEARCH 1 2", "{tag} OK done"})
      .expect("{tag} UID FETCH 1:2 (UID {*}")
      .send(facts_line(1) + "{tag} OK done\r\n")
      .on("{tag} UID FETCH 2 {*}", {"{tag} NO message could not be read"})
      .wait_close();
  // No body fetched, no APPEND: the scripts end before either.
  Pass pass = pass_between(std::move(host1), std::move(host2));
  EXPECT_EQ(pass.errors, std::vector<std::string>{"Host2: 1 of 2 messages of folder [INBOX] could not be read; "
                                                  "folder not copied in this run"});
  EXPECT_EQ(pass.transferred, 0);
}

}  // namespace
}  // namespace tidewell
