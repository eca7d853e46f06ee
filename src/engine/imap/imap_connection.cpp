#include "engine/imap/imap_connection.hpp"

#include <cctype>

#include "engine/run/logging.hpp"

namespace tidewell {

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string auth_expired_text(int host, const std::string& msg) {
  return msg.empty() ? "Authentication expired on host" + std::to_string(host) : msg;
}

}  // namespace

ImapAuthExpired::ImapAuthExpired(int host, const std::string& msg)
    : std::runtime_error(auth_expired_text(host, msg)), host(host) {}

ImapConnection::ImapConnection(ConnectionSettings settings) : ConnectionSettings(std::move(settings)) {
  authmech = authmech.empty() ? "LOGIN" : upper(authmech);
}

ImapConnection::~ImapConnection() = default;

int ImapConnection::side_number() const {
  if (!side.empty() && std::isdigit(static_cast<unsigned char>(side.back()))) return side.back() - '0';
  return 2;
}

void ImapConnection::attach_trace() {
  if (!imap) return;
  imap->set_trace_sink([](std::string_view line) { logger().info(line); });
  if (debug_imap) imap->set_debug(4);
}

}  // namespace tidewell
