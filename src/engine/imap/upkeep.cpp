/*
 * Keeps an ImapConnection's session going: logout, a NOOP with or without its answer checked,
 * reconnecting, and turning on COMPRESS DEFLATE. Most of these catch exceptions and report through
 * a return value or the log. reconnect leaves a SocketError during login to its caller.
 */
#include <exception>
#include <string>

#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "engine/imap/imap_connection.hpp"

namespace tidewell {

void ImapConnection::logout() {
  if (!imap) return;
  try {
    imap->logout();
  } catch (const std::exception&) {
    // The session ends either way; a failed goodbye changes nothing.
  }
}

void ImapConnection::logout_send() {
  // Unlike logout, errors here reach the caller.
  if (imap) imap->logout_send();
}

void ImapConnection::keep_alive() {
  if (!imap) return;
  try {
    imap->send_unwanted({{"NOOP", {}, ""}});
  } catch (const std::exception&) {
    // The next command meets the failure.
  }
}

bool ImapConnection::noop() {
  if (!imap) return false;
  try {
    // True only for an OK answer; NO, BAD or a thrown error give false.
    return imap->noop().status == "OK";
  } catch (const std::exception&) {
    return false;
  }
}

ReconnectStatus ImapConnection::reconnect() {
  // Counts every attempt, successful or not, for the log line.
  ++reconnect_count;
  logger().info(util::strfmt("%s: reconnecting (attempt %d)", side.c_str(), reconnect_count));
  logout();
  // Answers sent for on the old connection never come on the new one.
  opening_.clear();
  listing_.clear();
  creating_.clear();
  if (!connect()) {
    logger().warning(util::strfmt("%s: reconnect failed — could not open connection", side.c_str()));
    return "connect_failed";
  }
  // A connection lost during the login (SocketError) is the caller's to handle.
  if (!login()) {
    logger().warning(util::strfmt("%s: reconnect failed — authentication rejected (token may have expired)", side.c_str()));
    return "auth_failed";
  }
  // The new connection starts uncompressed. A failure to re-enable compression is only logged, and
  // reconnect still returns ok.
  if (compress) enable_compression();
  logger().info(util::strfmt("%s: reconnected", side.c_str()));
  return "ok";
}

bool ImapConnection::enable_compression() {
  if (!imap) return false;
  try {
    // A plain substring search in the capability text.
    if (capability_text(imap->capability()).find("COMPRESS=DEFLATE") == std::string::npos) {
      logger().info(util::strfmt("%s: server does not advertise COMPRESS=DEFLATE — compression not enabled", side.c_str()));
      return false;
    }
    Reply reply = imap->compress_deflate();
    if (reply.status != "OK") {
      logger().info(util::strfmt("%s: COMPRESS DEFLATE declined by server: %s", side.c_str(), reply.text().c_str()));
      return false;
    }
  } catch (const std::exception& e) {
    logger().warning(util::strfmt("%s: could not enable compression: %s", side.c_str(), e.what()));
    return false;
  }
  logger().info(util::strfmt("%s: COMPRESS DEFLATE enabled", side.c_str()));
  return true;
}

}  // namespace tidewell
