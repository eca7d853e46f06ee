#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "contract/environment.hpp"
#include "engine/run/digest.hpp"
#include "engine/run/logging.hpp"
#include "util/spawn.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {

// A server that keeps sending challenges gets this many answers, then the
// exchange is cancelled, so a hostile or broken server cannot hold the run.
constexpr int kMaxAnswers = 3;

bool contains_nocase(std::string_view text, std::string_view word) {
  return util::ascii_upper(text).find(util::ascii_upper(word)) != std::string::npos;
}

// An answer function that gives the same bytes at most kMaxAnswers times.
ImapClient::Answerer bounded(std::function<std::string(const std::string&)> answer) {
  auto count = std::make_shared<int>(0);
  return [answer = std::move(answer), count](const std::string& challenge) -> std::optional<std::string> {
    if (++*count > kMaxAnswers) return std::nullopt;
    return answer(challenge);
  };
}


// Runs the user's refresh command through the shell and waits for it; its
// outcome does not matter, the token file is read afterwards either way.
void run_refresh_command(const std::string& command_line) {
  util::SpawnSpec launch;
  launch.argv = {"/bin/sh", "-c", command_line};
  launch.env = contract::child_environment();
  launch.in = util::SpawnSpec::In::Inherit;
  launch.out = util::SpawnSpec::Out::Inherit;
  std::optional<util::Child> child = util::spawn(launch, nullptr);
  if (child) util::wait_exit(child->pid);
}

// A login exchange that the connection did not survive got no verdict: the
// caller hears of it as of any other lost connection, never as a refusal
// (which would send the user after a password or token that may be good).
void throw_if_lost(const ImapConnection& c, const std::exception& e) {
  if (c.imap && c.imap->broken()) throw SocketError(e.what());
}

std::string login_identity(const ImapConnection& c) {
  if (c.authuser && !c.authuser->empty()) return *c.authuser;
  return c.user.value_or("");
}

bool login_xoauth2(ImapConnection& c, const std::optional<std::string>& source, const char* variant) {
  if (!c.imap) return false;
  std::string token = c._refresh_token(source);
  std::string bearer = ImapConnection::_oauth2_bearer_string(c.user.value_or(""), token);
  try {
    // An error challenge after a refused token gets the same answer; the
    // server then ends the exchange with its refusal.
    c.imap->authenticate("XOAUTH2", bounded([&bearer](const std::string&) { return bearer; }));
  } catch (const ImapError& e) {
    throw_if_lost(c, e);
    logger().error(util::strfmt("%s XOAUTH2 %s login failed: %s", c.side.c_str(), variant, e.what()));
    return false;
  }
  logger().info(util::strfmt("%s: success login on [%s] with user [%s] auth [XOAUTH2]", c.side.c_str(), c.host.c_str(),
                       c.user.value_or("").c_str()));
  return true;
}

}  // namespace

bool ImapConnection::login() {
  if (!imap) return false;
  // CRAM-MD5 sends no secret; every other mechanism hands it to anyone on the way.
  if (!tls_active && authmech != "CRAM-MD5") {
    logger().warning(util::strfmt("%s: the connection to [%s] is not encrypted: the login sends the password in clear text",
                                  side.c_str(), host.c_str()));
  }
  if (oauthdirect) return _login_xoauth2_direct();
  if (oauthaccesstoken) return _login_xoauth2_token();
  if (authmech == "XOAUTH2") return _login_xoauth2_direct();
  if (authmech == "CRAM-MD5") return _login_cram_md5();
  if (authmech == "PLAIN") return _login_plain();

  const std::string identity = login_identity(*this);
  const std::string who = user.value_or("");
  try {
    imap->login(identity, password.value_or(""));
  } catch (const ImapError& e) {
    throw_if_lost(*this, e);
    std::string text = e.what();
    bool plaintext_refused =
        contains_nocase(text, "PRIVACYREQUIRED") || contains_nocase(text, "Plaintext authentication disallowed");
    if (!plaintext_refused) {
      logger().error(util::strfmt("%s failure: Error login on [%s] with user [%s] auth [%s]: %s", side.c_str(), host.c_str(),
                            who.c_str(), authmech.c_str(), text.c_str()));
      return false;
    }
    if (tls_active) {
      logger().warning(
          util::strfmt("%s: LOGIN rejected (%s) — trying AUTHENTICATE PLAIN", side.c_str(), std::string(util::trim_ascii(text)).c_str()));
    } else {
      logger().warning(
          util::strfmt("%s: LOGIN rejected (%s) — the connection is not encrypted, so the password is "
                 "not sent with AUTHENTICATE PLAIN; trying CRAM-MD5 when offered",
                 side.c_str(), std::string(util::trim_ascii(text)).c_str()));
    }
    try {
      if (capability_text(imap->capability()).find("AUTH=CRAM-MD5") != std::string::npos) {
        return _login_cram_md5();
      }
    } catch (const SocketError&) {
      throw;
    } catch (const std::exception& failed) {
      // Neither a failed CAPABILITY nor a failed CRAM-MD5 exchange ends the login: PLAIN follows.
      throw_if_lost(*this, failed);
    }
    if (!tls_active) {
      logger().error(util::strfmt("%s failure: Error login on [%s] with user [%s] auth [%s]: %s", side.c_str(), host.c_str(),
                            who.c_str(), authmech.c_str(), text.c_str()));
      return false;
    }
    return _login_plain();
  }

  if (proxyauth && who != identity) {
    try {
      imap->proxyauth(who);
      logger().info(util::strfmt("%s: PROXYAUTH as [%s]", side.c_str(), who.c_str()));
    } catch (const std::exception& e) {
      throw_if_lost(*this, e);
      logger().warning(util::strfmt("%s: PROXYAUTH failed: %s", side.c_str(), e.what()));
    }
  }
  logger().info(util::strfmt("%s: success login on [%s] with user [%s] auth [%s]", side.c_str(), host.c_str(), who.c_str(),
                       authmech.c_str()));
  return true;
}

bool ImapConnection::_login_xoauth2_direct() { return login_xoauth2(*this, oauthdirect, "direct"); }

bool ImapConnection::_login_xoauth2_token() { return login_xoauth2(*this, oauthaccesstoken, "accesstoken"); }

bool ImapConnection::_login_cram_md5() {
  if (!imap) return false;
  const std::string identity = login_identity(*this);
  const std::string key = password.value_or("");
  auto cram_md5_response = [&identity, &key](const std::string& challenge) {
    return identity + " " + hmac_md5_hex(key, challenge);
  };
  try {
    imap->authenticate("CRAM-MD5", bounded(cram_md5_response));
  } catch (const ImapError& e) {
    throw_if_lost(*this, e);
    logger().error(util::strfmt("%s failure: Error login on [%s] with user [%s] auth [CRAM-MD5]: %s", side.c_str(),
                          host.c_str(), user.value_or("").c_str(), e.what()));
    return false;
  }
  logger().info(util::strfmt("%s: success login on [%s] with user [%s] auth [CRAM-MD5]", side.c_str(), host.c_str(),
                       user.value_or("").c_str()));
  return true;
}

bool ImapConnection::_login_plain() {
  if (!imap) return false;
  std::string message;
  message += '\0';
  message += login_identity(*this);
  message += '\0';
  message += password.value_or("");
  auto plain_response = [&message](const std::string&) { return message; };
  try {
    imap->authenticate("PLAIN", bounded(plain_response));
  } catch (const ImapError& e) {
    throw_if_lost(*this, e);
    logger().error(util::strfmt("%s failure: Error login on [%s] with user [%s] auth [PLAIN]: %s", side.c_str(), host.c_str(),
                          user.value_or("").c_str(), e.what()));
    return false;
  }
  logger().info(util::strfmt("%s: success login on [%s] with user [%s] auth [PLAIN]", side.c_str(), host.c_str(),
                       user.value_or("").c_str()));
  return true;
}

std::string ImapConnection::capability_text(const Reply& reply) {
  std::string out;
  for (const Item& item : reply.data) {
    if (!item) continue;
    if (!out.empty()) out += ' ';
    out += util::utf8_replace_invalid(item->line);
  }
  return util::ascii_upper(out);
}

std::string ImapConnection::_oauth2_bearer_string(const std::string& user, const std::string& token) {
  std::string out = "user=" + user;
  out += '\x01';
  out += "auth=Bearer " + token;
  out += "\x01\x01";
  return out;
}

std::string ImapConnection::_refresh_token(const std::optional<std::string>& token_or_file) {
  if (oauthrefreshcmd && !oauthrefreshcmd->empty()) run_refresh_command(*oauthrefreshcmd);
  return first_line_or_string(token_or_file);
}

}  // namespace tidewell
