#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "engine/run/logging.hpp"
#include "util/regex.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/parse.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

const util::Regex& already_exists_re() {
  static const util::Regex re = *util::Regex::compile(R"(already.?exist|\[ALREADYEXISTS\])", util::Regex::Caseless);
  return re;
}

const util::Regex& connection_error_re() {
  static const util::Regex re = *util::Regex::compile("EOF|protocol error|SSL|socket|Connection closed", util::Regex::Caseless);
  return re;
}

bool is_logged_out_text(std::string_view text) {
  static const util::Regex re = *util::Regex::compile("illegal in state LOGOUT", util::Regex::Caseless);
  return re.found(text);
}

std::string initialisation_message(std::time_t now) {
  const std::string address = "tidewell@localhost";
  return "From: " + address + "\r\n" + "To: " + address + "\r\n" + "Subject: folder initialisation\r\n" +
         "Date: " + rfc2822_date(static_cast<double>(now)) + "\r\n" + "\r\n" +
         "This message was created by tidewell to initialise the folder.\r\n";
}

bool has_capability(const Reply& reply, std::string_view name) {
  for (const Item& item : reply.data) {
    if (!item) continue;
    std::string_view line(item->line);
    std::size_t p = 0;
    while (p < line.size()) {
      std::size_t end = line.find(' ', p);
      if (end == std::string_view::npos) end = line.size();
      if (util::iequals_ascii(line.substr(p, end - p), name)) return true;
      p = end + 1;
    }
  }
  return false;
}

std::int64_t leading_number(std::string_view s) {
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (n > (INT64_MAX - 9) / 10) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::vector<std::string>> ImapConnection::list_folders_checked(std::string* why) {
  try {
    Reply reply = need_client(imap).list("\"\"", "*");
    if (reply.status != "OK") {
      if (why) *why = "LIST answered " + reply.status + " " + reply.text();
      return std::nullopt;
    }
    std::vector<std::string> names;
    unselectable.clear();
    for (const std::string& text : response_texts(reply.data)) {
      std::optional<std::string> name = list_line_mailbox(text);
      // A folder we cannot read the name of must not look absent: deletions
      // rely on this listing being complete.
      if (!name) throw ImapError("unreadable LIST answer: " + util::utf8_replace_invalid(text));
      names.push_back(util::utf8_replace_invalid(*name));
      if (list_line_unselectable(text)) unselectable.insert(names.back());
    }
    std::sort(names.begin(), names.end());
    return names;
  } catch (const std::exception& e) {
    logger().error(util::strfmt("%s list folders error: %s", side.c_str(), e.what()));
    if (why) *why = e.what();
    return std::nullopt;
  }
}

std::optional<std::string> ImapConnection::personal_prefix() {
  try {
    Reply reply = need_client(imap).command("NAMESPACE", {}, "NAMESPACE");
    if (reply.status != "OK") return std::nullopt;
    for (const std::string& text : response_texts(reply.data))
      if (auto prefix = namespace_personal_prefix(text)) return prefix;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<NamespacePrefixes> ImapConnection::namespaces() {
  try {
    Reply reply = need_client(imap).command("NAMESPACE", {}, "NAMESPACE");
    if (reply.status != "OK") return std::nullopt;
    for (const std::string& text : response_texts(reply.data))
      if (auto found = namespace_prefixes(text)) return found;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool ImapConnection::usable() const { return imap && !imap->broken(); }

std::vector<std::string> ImapConnection::list_folders() {
  return list_folders_checked().value_or(std::vector<std::string>{});
}

bool ImapConnection::select_folder(const std::string& folder) {
  try {
    Reply reply = need_client(imap).select(quote_mailbox(folder));
    if (reply.status == "OK") return true;
    last_error = "SELECT answered " + reply.status;
    return false;
  } catch (const std::exception& e) {
    last_error = e.what();
    return false;
  }
}

bool ImapConnection::delete_folder(const std::string& folder, std::string* why) {
  // The subscription goes only with the folder: a refused DELETE leaves
  // the folder as the user had it.
  try {
    Reply reply = need_client(imap).delete_mailbox(quote_mailbox(folder));
    if (reply.status != "OK") {
      if (why) *why = reply.status + " " + reply.text();
      return false;
    }
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
  try {
    need_client(imap).unsubscribe(quote_mailbox(folder));
  } catch (const std::exception&) {
    // The folder is gone; a subscription left behind names nothing.
  }
  return true;
}

bool ImapConnection::folder_exists(const std::string& folder) {
  try {
    last_exists_unselectable = false;
    Reply reply = need_client(imap).list("\"\"", quote_mailbox(folder));
    if (reply.status != "OK") return false;
    bool found = false;
    bool selectable = false;
    for (const Item& item : reply.data) {
      if (!item) continue;
      // A namespace root may come back as an empty line: that is no folder.
      if (!util::trim_ascii(item->line).empty() || (item->literal && !item->literal->empty())) {
        found = true;
        selectable = selectable || !list_line_unselectable(item->line);
      }
    }
    last_exists_unselectable = found && !selectable;
    return found;
  } catch (const std::exception&) {
    return false;
  }
}

bool ImapConnection::create_folder_with_parents(const std::string& folder, const std::string& separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    pieces.push_back(folder);
  } else {
    std::size_t start = 0;
    for (;;) {
      std::size_t at = folder.find(separator, start);
      if (at == std::string::npos) {
        pieces.push_back(folder.substr(start));
        break;
      }
      pieces.push_back(folder.substr(start, at - start));
      start = at + separator.size();
    }
  }

  std::string path;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) path += separator;
    path += pieces[i];
    const char* s = side.c_str();
    const char* p = path.c_str();
    if (path.empty()) continue;
    if (util::iequals_ascii(path, "INBOX")) {
      logger().debug(util::strfmt("%s: skipping CREATE for [%s] (RFC mandatory)", s, p));
      continue;
    }
    // A name listed only as the parent of others (\Noselect) is still
    // created when it is the folder asked for, so that it can hold mail.
    if (folder_exists(path) && !(i + 1 == pieces.size() && last_exists_unselectable)) {
      logger().debug(util::strfmt("%s: folder [%s] already exists, skipping", s, p));
      continue;
    }

    std::optional<Reply> reply;
    std::string failure;
    try {
      reply = need_client(imap).create(quote_mailbox(path));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (reply) {
      std::string text = reply->text();
      if (reply->status == "OK") {
        logger().debug(util::strfmt("%s: created folder [%s]", s, p));
      } else if (already_exists_re().found(text)) {
        logger().debug(util::strfmt("%s: folder [%s] already exists (server said so)", s, p));
      } else {
        logger().warning(util::strfmt("%s: could not create folder [%s]: %s", s, p, text.c_str()));
        return false;
      }
      continue;
    }

    if (already_exists_re().found(failure)) {
      logger().debug(util::strfmt("%s: folder [%s] already exists (exception)", s, p));
      continue;
    }
    if (is_logged_out_text(failure)) {
      throw ImapAuthExpired(side_number(),
                            side + ": session terminated by server (BYE) — authentication may have expired: " +
                                failure);
    }
    if (!connection_error_re().found(failure)) {
      logger().warning(util::strfmt("%s: error creating folder [%s]: %s", s, p, failure.c_str()));
      return false;
    }

    logger().warning(
        util::strfmt("%s: connection error creating [%s]: %s — reconnecting and retrying", s, p, failure.c_str()));
    ReconnectStatus status = reconnect();
    if (status == "auth_failed") {
      throw ImapAuthExpired(side_number(), side + ": re-authentication failed after reconnect — token may have expired");
    }
    if (status != "ok") return false;
    try {
      Reply again = need_client(imap).create(quote_mailbox(path));
      std::string text = again.text();
      if (again.status == "OK") {
        logger().debug(util::strfmt("%s: created folder [%s] after reconnect", s, p));
      } else if (!already_exists_re().found(text)) {
        logger().warning(util::strfmt("%s: could not create folder [%s] after reconnect: %s", s, p, text.c_str()));
        return false;
      }
    } catch (const std::exception& e) {
      logger().warning(util::strfmt("%s: error creating folder [%s] after reconnect: %s", s, p, e.what()));
      return false;
    }
  }
  return true;
}

bool ImapConnection::ensure_selectable(const std::string& folder, const std::string& separator) {
  const char* s = side.c_str();
  const char* f = folder.c_str();
  if (!folder_exists(folder)) {
    // ImapAuthExpired from the creation is the caller's to handle.
    if (!create_folder_with_parents(folder, separator) && !folder_exists(folder)) {
      logger().error(util::strfmt("%s: ensure_selectable: failed to create [%s]", s, f));
      return false;
    }
  }

  try {
    need_client(imap).subscribe(quote_mailbox(folder));
  } catch (const std::exception& e) {
    logger().warning(util::strfmt("%s: ensure_selectable: SUBSCRIBE [%s] failed: %s", s, f, e.what()));
  }

  try {
    Reply reply = need_client(imap).select(quote_mailbox(folder));
    if (reply.status == "OK") {
      std::int64_t count = 0;
      if (!reply.data.empty() && reply.data.front()) count = leading_number(reply.data.front()->line);
      if (count > 0) {
        logger().info(util::strfmt("%s: folder [%s] already selectable (%lld messages)", s, f,
                             static_cast<long long>(count)));
        return true;
      }
    }
  } catch (const std::exception& e) {
    logger().warning(util::strfmt("%s: ensure_selectable: SELECT [%s] failed: %s", s, f, e.what()));
  }

  try {
    std::time_t now = std::time(nullptr);
    ImapClient& client = need_client(imap);
    Reply appended = client.append(quote_mailbox(folder), "(\\Deleted)", format_internal_date(now),
                                   initialisation_message(now));
    if (appended.status != "OK") {
      logger().error(util::strfmt("%s: ensure_selectable: APPEND to [%s] failed: %s", s, f, appended.text().c_str()));
      return false;
    }
    std::optional<std::string> new_uid;
    for (const Item& item : appended.data) {
      if (!item) continue;
      auto code = response_code(item->line);
      if (code && code->first == "APPENDUID") {
        std::size_t sp = code->second.find(' ');
        std::string uid = sp == std::string::npos ? std::string() : code->second.substr(sp + 1);
        if (!uid.empty() && std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          new_uid = uid;
        }
      }
    }

    Reply selected = client.select(quote_mailbox(folder));
    if (selected.status != "OK") {
      logger().error(util::strfmt("%s: ensure_selectable: failed to initialise [%s]: %s", s, f, selected.text().c_str()));
      return false;
    }
    // Remove only our own message when the server lets us name it: other
    // messages already flagged \Deleted are not ours to expunge.
    if (new_uid && has_capability(client.capability(), "UIDPLUS")) {
      client.uid("EXPUNGE", {Arg(*new_uid)});
    } else {
      client.expunge();
    }
  } catch (const std::exception& e) {
    logger().error(util::strfmt("%s: ensure_selectable: failed to initialise [%s]: %s", s, f, e.what()));
    return false;
  }
  logger().info(util::strfmt("%s: folder [%s] initialised as selectable (dummy message appended and expunged)", s, f));
  return true;
}

}  // namespace tidewell
