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

ImapConnection::ImapConnection(std::string host, std::optional<int> port, std::optional<std::string> user,
                               std::optional<std::string> password, bool ssl_on, bool starttls,
                               std::optional<double> timeout, bool debug_imap, std::optional<std::string> authmech,
                               std::optional<std::string> authuser, std::optional<std::string> domain,
                               std::optional<std::string> oauthdirect, std::optional<std::string> oauthaccesstoken,
                               std::optional<std::string> oauthrefreshcmd, std::string side)
    : host(std::move(host)),
      port(port),
      user(std::move(user)),
      password(std::move(password)),
      ssl_on(ssl_on),
      starttls(starttls),
      timeout(timeout),
      debug_imap(debug_imap),
      authmech(authmech && !authmech->empty() ? upper(*authmech) : "LOGIN"),
      authuser(std::move(authuser)),
      domain(std::move(domain)),
      oauthdirect(std::move(oauthdirect)),
      oauthaccesstoken(std::move(oauthaccesstoken)),
      oauthrefreshcmd(std::move(oauthrefreshcmd)),
      side(std::move(side)) {}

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
