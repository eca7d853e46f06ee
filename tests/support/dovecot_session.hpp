#pragma once
// A connection of the engine to a local Dovecot account, logged in by the
// client directly, so a test of one operation does not rest on the login.
#include <chrono>
#include <memory>
#include <string>

#include "engine/imap/imap_connection.hpp"
#include "support/dovecot.hpp"

namespace tidewell::testing {

inline std::unique_ptr<ImapConnection> logged_in_conn(const ImapServerInfo& server, const UserLease& lease,
                                                      const std::string& side) {
  auto conn = std::make_unique<ImapConnection>(ConnectionSettings{.host = server.host,
                                                                  .port = server.port,
                                                                  .user = lease.user(),
                                                                  .password = lease.password(),
                                                                  .timeout = 10.0,
                                                                  .side = side});
  conn->imap = ImapClient::connect(server.host, server.port, std::chrono::seconds(10));
  conn->imap->login(lease.user(), lease.password());
  return conn;
}

// A connection of the engine to a local Dovecot account, connected and
// logged in the engine's own way; null when either step failed.
inline std::unique_ptr<ImapConnection> engine_conn(const ImapServerInfo& server, const std::string& user,
                                                   const std::string& side) {
  auto conn = std::make_unique<ImapConnection>(ConnectionSettings{.host = server.host,
                                                                  .port = server.port,
                                                                  .user = user,
                                                                  .password = password_of(user),
                                                                  .timeout = 30.0,
                                                                  .side = side});
  if (!conn->connect() || !conn->login()) return nullptr;
  return conn;
}

}  // namespace tidewell::testing
