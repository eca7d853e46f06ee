/*
 * Sets up an IMAP connection's basics. ImapAuthExpired gets a default text when given none,
 * need_client guards every use of the client, the constructor normalises the auth mechanism, and
 * attach_trace sends the client's trace to the logger.
 */
#include "engine/imap/imap_connection.hpp"

#include <cctype>

#include "engine/run/logging.hpp"
#include "util/text.hpp"
#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {

std::string auth_expired_text(int host, const std::string& msg) {
  return msg.empty() ? "Authentication expired on host" + std::to_string(host) : msg;
}

}  // namespace

ImapAuthExpired::ImapAuthExpired(int host, const std::string& msg)
    : std::runtime_error(auth_expired_text(host, msg)), host(host) {}

ImapClient& need_client(const std::unique_ptr<ImapClient>& imap) {
  if (!imap) throw ImapError("not connected to the server");
  return *imap;
}

ImapConnection::ImapConnection(ConnectionSettings settings) : ConnectionSettings(std::move(settings)) {
  // An empty mechanism becomes LOGIN; any other is upper-cased, e.g. "plain" becomes "PLAIN".
  authmech = authmech.empty() ? "LOGIN" : util::ascii_upper(authmech);
}

ImapConnection::~ImapConnection() = default;

int ImapConnection::side_number() const {
  // Only the label's last character counts: "Host1" gives 1, and "Host?" gives 2.
  if (!side.empty() && std::isdigit(static_cast<unsigned char>(side.back()))) return side.back() - '0';
  return 2;
}

void ImapConnection::attach_trace() {
  // Does nothing until a client exists, so call it after `imap` is set.
  if (!imap) return;
  imap->set_trace_sink([](std::string_view line) { logger().info(line); });
  if (debug_imap) imap->set_debug(4);
}

}  // namespace tidewell
