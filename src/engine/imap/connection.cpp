/*
 * Opens the IMAP connection of one side. When the options name a transport (SSL, STARTTLS, or a
 * port other than 143 and 993), _connect_once makes a single attempt with no fallback. Otherwise
 * connect() tries SSL, then STARTTLS, then plain on the negotiation ports, and keeps the first
 * that works. A certificate that fails verification, or a STARTTLS the server offered that then
 * fails, ends the search at once instead of falling to a weaker transport. On success the client
 * goes into imap, tls_active is set and attach_trace is called.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// No time-out in means no time-out out. Otherwise the value is clamped and rounded to
// milliseconds: 2.5 gives 2500 ms, and -1 gives 0 ms.
Timeout to_timeout(const std::optional<double>& seconds) {
  if (!seconds) return std::nullopt;
  // The options refuse a time-out below 0; one beyond the longest wait is
  // held there, so that a deadline still fits the clocks.
  const double bounded = std::clamp(*seconds, 0.0, LONGEST_WAIT);
  return std::chrono::milliseconds(std::llround(bounded * 1000.0));
}

// OpenSSL's reason without the layer's "SSL: " prefix.
std::string verify_reason(const ImapTlsVerifyError& e) {
  std::string text = e.what();
  // rfind with position 0 tests only for a prefix, so an "SSL: " later in the text stays.
  if (text.rfind("SSL: ", 0) == 0) text.erase(0, 5);
  return text;
}

// One transport tried by the negotiation: its log label, its port, TLS from the first byte (ssl)
// or upgraded by STARTTLS.
struct Attempt {
  const char* label;
  int port;
  bool ssl;
  bool starttls;
};

// One line that says which server was refused, why, and how to accept it anyway.
void log_certificate_refused(const ImapConnection& c, const ImapTlsVerifyError& e) {
  logger().error(util::strfmt("%s failure: TLS certificate of [%s] not accepted: %s (use --nosslcheck%d to accept it)",
                        c.side.c_str(), c.host.c_str(), verify_reason(e).c_str(), c.side_number()));
}

// True when the server names STARTTLS among its capabilities: those of the
// greeting, else those a CAPABILITY command gives.
bool offers_starttls(ImapClient& client) {
  std::string caps;
  auto it = client.untagged().find("CAPABILITY");
  if (it != client.untagged().end()) {
    for (const Item& item : it->second)
      if (item) caps += " " + item->line;
  } else {
    // A failing CAPABILITY command counts as no offer, so a STARTTLS failure may still fall
    // through to the plain attempt.
    try {
      caps = ImapConnection::capability_text(client.capability());
    } catch (const ImapError&) {
      return false;
    }
  }
  // The trailing space lets the last word match, and the check on the byte before rejects a longer
  // word. For example " imap4rev1 starttls" becomes " IMAP4REV1 STARTTLS " and matches, but
  // "XSTARTTLS " does not.
  caps = util::ascii_upper(caps) + ' ';
  for (std::size_t p = caps.find("STARTTLS "); p != std::string::npos; p = caps.find("STARTTLS ", p + 1))
    if (p == 0 || caps[p - 1] == ' ') return true;
  return false;
}

// A STARTTLS the server offers but that then fails: the answer or the
// handshake was interfered with, and plain text would hand over the password.
struct OfferedStarttlsFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

bool ImapConnection::connect() {
  // Example: port 10143 with no flags is one plain attempt on 10143, and port 143 with no flags
  // goes to negotiation. The default port is 993 with ssl_on, else 143.
  bool explicit_transport = ssl_on || starttls || (port && *port != 143 && *port != 993);
  if (explicit_transport) return _connect_once(host, port.value_or(ssl_on ? 993 : 143), ssl_on, starttls);

  const TlsOptions tls{sslcheck};
  const Attempt attempts[] = {
      {"SSL", negotiate_ssl_port, true, false},
      {"STARTTLS", negotiate_plain_port, false, true},
      {"plain", negotiate_plain_port, false, false},
  };
  for (const Attempt& a : attempts) {
    logger().info(
        util::strfmt("%s: trying %s on [%s] port [%s]", side.c_str(), a.label, host.c_str(), std::to_string(a.port).c_str()));
    try {
      std::unique_ptr<ImapClient> client;
      if (a.ssl) {
        client = ImapClient::connect_tls(host, a.port, to_timeout(timeout), tls);
      } else {
        client = ImapClient::connect(host, a.port, to_timeout(timeout));
        if (a.starttls) {
          // Read before the upgrade, so that a failure can be told apart. If STARTTLS was offered
          // and fails, the negotiation ends. If it was not offered, the plain attempt follows.
          const bool offered = offers_starttls(*client);
          try {
            client->starttls(tls);
          } catch (const ImapTlsVerifyError&) {
            // Passed on unchanged so that the outer handler logs a certificate refusal and stops.
            throw;
          } catch (const std::exception& e) {
            if (offered) throw OfferedStarttlsFailed(e.what());
            throw;
          }
        }
      }
      // imap and the transport fields change only after an attempt has fully succeeded, so a
      // failed attempt leaves them as they were.
      imap = std::move(client);
      tls_active = a.ssl || a.starttls;
      attach_trace();
      // With ssl_on or starttls now recorded, a later connect() takes the single-attempt path to
      // the same transport.
      port = a.port;
      ssl_on = a.ssl;
      starttls = a.starttls;
      logger().info(util::strfmt("%s: connected via %s on port %d", side.c_str(), a.label, a.port));
      return true;
    } catch (const ImapTlsVerifyError& e) {
      // A server that fails verification must not get the login over a weaker transport.
      log_certificate_refused(*this, e);
      return false;
    } catch (const OfferedStarttlsFailed& e) {
      logger().error(util::strfmt(
          "%s failure: can not open imap connection on %s [%s] port [%d]: %s (STARTTLS is offered, so no plain "
          "connection is tried)",
          side.c_str(), util::ascii_lower(side).c_str(), host.c_str(), a.port, e.what()));
      return false;
    } catch (const std::exception& e) {
      // Any other failure is only logged at info level, and the next attempt follows.
      logger().info(util::strfmt("%s: %s on port %d failed: %s", side.c_str(), a.label, a.port, e.what()));
    }
  }
  logger().error(util::strfmt("%s failure: can not open imap connection on %s [%s] (tried SSL/993, STARTTLS/143, plain/143)",
                        side.c_str(), util::ascii_lower(side).c_str(), host.c_str()));
  return false;
}

bool ImapConnection::_connect_once(const std::string& host, int port, bool ssl_on, bool starttls) {
  std::string port_text = std::to_string(port);
  logger().info(util::strfmt("%s: connecting on %s [%s] port [%s]", side.c_str(), util::ascii_lower(side).c_str(), host.c_str(),
                       port_text.c_str()));
  try {
    const TlsOptions tls{sslcheck};
    if (ssl_on) {
      imap = ImapClient::connect_tls(host, port, to_timeout(timeout), tls);
      tls_active = true;
    } else {
      imap = ImapClient::connect(host, port, to_timeout(timeout));
      tls_active = false;
      if (starttls) {
        imap->starttls(tls);
        tls_active = true;
      }
    }
    attach_trace();
    // Logged only when TLS is in use, either from the start or after STARTTLS.
    if (debugssl && tls_active) {
      logger().debug(util::strfmt("%s: TLS %s with [%s] port [%s], certificate check %s", side.c_str(),
                            ssl_on ? "from the first byte" : "after STARTTLS", host.c_str(), port_text.c_str(),
                            sslcheck ? "on" : "off"));
    }
    return true;
  } catch (const ImapTlsVerifyError& e) {
    log_certificate_refused(*this, e);
    return false;
  } catch (const std::exception& e) {
    logger().error(util::strfmt("%s failure: can not open imap connection on %s [%s] port [%s]: %s", side.c_str(),
                          util::ascii_lower(side).c_str(), host.c_str(), port_text.c_str(), e.what()));
    return false;
  }
}

}  // namespace tidewell
