// test-label: imap
// Folder creation on host 2 against a scripted server: the ways a lost or
// refused re-login ends the run.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/cli/constants.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/sync/tidewell.hpp"
#include "support/fake_imap_server.hpp"
#include "support/log_capture.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::LogCapture;
using testing::Script;

// Host 2 logged in; the CREATE of "A" loses the connection, so the folder
// creation reconnects; `relogin` scripts the second connection.
Script dropped_create() {
  Script s;
  s.greet()
      .on("{tag} LOGIN bob \"pw\"", {"{tag} OK logged in"})
      .on("{tag} LIST \"\" \"A\"", {"{tag} OK done"})
      .expect("{tag} CREATE \"A\"")
      .drop();
  return s;
}

int run_creation(FakeImapServer& server, double timeout, Tidewell& tw) {
  tw.conn2 = std::make_unique<ImapConnection>("127.0.0.1", server.port(), "bob", "pw", false, false, timeout, false,
                                              "LOGIN", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt, "Host2");
  tw.conn2->imap = ImapClient::connect("127.0.0.1", server.port(), std::chrono::milliseconds(5000));
  tw.conn2->imap->login("bob", "pw");
  try {
    tw._create_host2_folder("A");
  } catch (const RunExit& e) {
    return e.status;
  }
  return -1;
}

TEST(CreateHost2Folder, ReloginThatTimesOutEndsAsConnectionFailure) {
  Script relogin;
  relogin.greet().expect("{tag} LOGIN bob \"pw\"").pause(1500ms).wait_close();
  FakeImapServer server({dropped_create(), relogin});
  LogCapture log;
  SyncOptions opts;
  opts.host2 = "127.0.0.1";
  opts.user2 = "bob";
  Tidewell tw(opts);
  EXPECT_EQ(run_creation(server, 0.5, tw), EXIT_CONNECTION_FAILURE_HOST2);
  ASSERT_EQ(tw.errors_log.size(), 1u);
  EXPECT_EQ(tw.errors_log[0], "Host2 failure: can not open imap connection on host2 [127.0.0.1] with user [bob]");
  EXPECT_TRUE(log.has_prefix("Host2: connection lost during login: ")) << ::testing::PrintToString(log.lines);
}

TEST(CreateHost2Folder, RefusedReloginEndsAsAuthenticationFailure) {
  Script relogin;
  relogin.greet().on("{tag} LOGIN bob \"pw\"", {"{tag} NO [AUTHENTICATIONFAILED] expired"}).wait_close();
  FakeImapServer server({dropped_create(), relogin});
  LogCapture log;
  SyncOptions opts;
  Tidewell tw(opts);
  EXPECT_EQ(run_creation(server, 1, tw), EXIT_AUTHENTICATION_FAILURE_USER2);
  EXPECT_TRUE(log.has("Host2: re-authentication failed after reconnect — token may have expired"))
      << ::testing::PrintToString(log.lines);
}

}  // namespace
}  // namespace tidewell
