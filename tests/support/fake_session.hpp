#pragma once
// A connection logged in to a scripted server through the client directly,
// so the operations under test do not depend on the engine's own login.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "support/fake_imap_server.hpp"

namespace tidewell::testing {

// A connection to 127.0.0.1:port as alice/pw, not opened yet.
inline std::unique_ptr<ImapConnection> scripted_conn(int port, const std::string& side) {
  return std::make_unique<ImapConnection>(ConnectionSettings{
      .host = "127.0.0.1", .port = port, .user = "alice", .password = "pw", .timeout = 5.0, .side = side});
}

// A connection to a scripted server that greets with PREAUTH: connected
// without a login, and with `select_inbox` INBOX selected.
inline std::unique_ptr<ImapConnection> preauth_conn(FakeImapServer& server, const std::string& side,
                                                    bool select_inbox, double timeout = 5.0) {
  auto conn = scripted_conn(server.port(), side);
  conn->timeout = timeout;
  conn->imap = ImapClient::connect("127.0.0.1", server.port(), std::chrono::seconds(5));
  if (select_inbox) conn->imap->select("\"INBOX\"");
  return conn;
}

// Runs the scripts (one per connection) against a connection that logged in
// as alice/pw, and with `select_inbox` selected INBOX.
struct FakeSession {
  FakeSession(std::vector<Script> scripts, const std::string& side, bool select_inbox)
      : server(std::move(scripts)) {
    conn = scripted_conn(server.port(), side);
    conn->imap = ImapClient::connect("127.0.0.1", server.port(), std::chrono::seconds(5));
    conn->imap->login("alice", "pw");
    if (select_inbox) conn->imap->select("\"INBOX\"");
  }
  // Closes the client and checks that every script ran as written.
  void finish() {
    conn->imap.reset();
    EXPECT_TRUE(server.wait());
    EXPECT_EQ(server.failures(), std::vector<std::string>{});
  }
  FakeImapServer server;
  std::unique_ptr<ImapConnection> conn;
};

}  // namespace tidewell::testing
