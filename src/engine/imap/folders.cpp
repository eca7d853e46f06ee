/*
 * Creates, lists, selects and deletes folders through an ImapConnection's client, turning server
 * answers and exceptions into booleans, optional results and log lines. Creation has two routes:
 * create_paths walks a folder's paths one LIST and one CREATE at a time, while
 * paths_send/paths_collect and create_send/create_collect pipeline the LISTs and CREATEs. The
 * pipelined route keeps its in-flight work in listing_ and creating_ under tags numbered by
 * openings_sent_. Each send must be followed by its collect with the returned tag; a missing entry
 * makes the collect return nullopt or fall back to create_paths. create_answer judges every CREATE
 * result on both routes, and ensure_selectable builds on them to leave a folder subscribed and
 * selectable.
 */
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "engine/run/logging.hpp"
#include "util/regex.hpp"
#include "util/numbers.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/imap/parse.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// Matches refusals saying the folder is already there, in free text or as the ALREADYEXISTS
// response code, in any case; the regex is compiled once, on first use.
const util::Regex& already_exists_re() {
  static const util::Regex re = *util::Regex::compile(R"(already.?exist|\[ALREADYEXISTS\])", util::Regex::Caseless);
  return re;
}

// Failure texts that reconnecting may cure; create_answer reconnects and retries a CREATE once
// only when its exception text matches one of these words.
const util::Regex& connection_error_re() {
  static const util::Regex re = *util::Regex::compile("EOF|protocol error|SSL|socket|Connection closed", util::Regex::Caseless);
  return re;
}

// A command refused because the session has already logged out, worded as check_state words it;
// create_answer turns this into ImapAuthExpired rather than a plain failure.
bool is_logged_out_text(std::string_view text) {
  static const util::Regex re = *util::Regex::compile("illegal in state LOGOUT", util::Regex::Caseless);
  return re.found(text);
}

void log_skipped_inbox(const std::string& side, const std::string& path) {
  logger().debug(util::strfmt("%s: skipping CREATE for [%s] (RFC mandatory)", side.c_str(), path.c_str()));
}

void log_skipped_existing(const std::string& side, const std::string& path) {
  logger().debug(util::strfmt("%s: folder [%s] already exists, skipping", side.c_str(), path.c_str()));
}

// Reduces the answer to LIST "" <path> to two facts: whether the path was listed, and whether
// every line naming it was judged unselectable. A refused LIST leaves both false. For example, one
// selectable line and one unselectable line give listed true and only_unselectable false.
PathListing listing_of(const std::string& path, const Reply& reply) {
  PathListing found{path};
  if (reply.status != "OK") return found;
  bool selectable = false;
  for (const Item& item : reply.data) {
    if (!item) continue;
    // A namespace root may come back as an empty line: that is no folder.
    if (!util::trim_ascii(item->line).empty() || (item->literal && !item->literal->empty())) {
      found.listed = true;
      selectable = selectable || !list_line_unselectable(item->line);
    }
  }
  found.only_unselectable = found.listed && !selectable;
  return found;
}

// A minimal CR LF message that ensure_selectable appends to a new folder; its Date header and the
// APPEND internal date both come from the same now.
std::string initialisation_message(std::time_t now) {
  const std::string address = "tidewell@localhost";
  return "From: " + address + "\r\n" + "To: " + address + "\r\n" + "Subject: folder initialisation\r\n" +
         "Date: " + rfc2822_date(static_cast<double>(now)) + "\r\n" + "\r\n" +
         "This message was created by tidewell to initialise the folder.\r\n";
}

// True when any space-separated word of the data lines equals name, ignoring ASCII case; for
// example, the line "IMAP4rev1 UIDPLUS IDLE" matches "uidplus".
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

// The number an untagged line starts with ("3 EXISTS"); 0 when there is
// none or it is beyond an IMAP number's 32 bits (a malformed line).
std::int64_t leading_number(std::string_view s) {
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  return static_cast<std::int64_t>(util::parse_decimal(s.substr(0, digits), 0xffffffffULL).value_or(0));
}

}  // namespace

// Lists every folder with LIST "" "*" and returns the names sorted, refilling the unselectable set
// from the same answer. A refusal or an exception gives nullopt, with the reason put in why when
// it is given, so an empty vector means a listing that worked and found nothing.
std::optional<std::vector<std::string>> ImapConnection::list_folders_checked(std::string* why) {
  try {
    Reply reply = need_client(imap).list("\"\"", "*");
    if (reply.status != "OK") {
      if (why) *why = "LIST answered " + reply.status + " " + reply.text();
      return std::nullopt;
    }
    std::vector<std::string> names;
    // Cleared before parsing, so a throw part-way leaves only the names read before it.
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

// Asks NAMESPACE and returns the first personal prefix that namespace_personal_prefix finds in the
// answer lines. A refusal, an exception and no prefix all give nullopt, so callers cannot tell
// them apart.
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

// The same exchange as personal_prefix, but it returns every prefix that namespace_prefixes reads
// from the first line yielding one.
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

// True when a client exists and has not been marked broken by a failure or a close.
bool ImapConnection::usable() const { return imap && !imap->broken(); }

// Drops the reason: a failed listing and a server with no folders both give an empty vector, so
// use list_folders_checked where the two must be told apart.
std::vector<std::string> ImapConnection::list_folders() {
  return list_folders_checked().value_or(std::vector<std::string>{});
}

// On failure, last_error holds either the status word or the exception text.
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
    // Reset first, so an exception leaves the flag false rather than the value from an earlier
    // call; the LIST names exactly this folder, and any exception counts as absent.
    last_exists_unselectable = false;
    PathListing found = listing_of(folder, need_client(imap).list("\"\"", quote_mailbox(folder)));
    last_exists_unselectable = found.only_unselectable;
    return found.listed;
  } catch (const std::exception&) {
    return false;
  }
}

// Splits folder by separator with folder_paths and creates each missing path from index 0.
bool ImapConnection::create_folder_with_parents(const std::string& folder, const std::string& separator) {
  return create_paths(folder_paths(folder, separator), 0);
}

// Creates paths[from..] in order and stops at the first CREATE that create_answer rejects; from
// lets create_collect resume where its pipeline stopped. Each path costs a LIST round trip before
// its CREATE.
bool ImapConnection::create_paths(const std::vector<std::string>& paths, std::size_t from) {
  for (std::size_t i = from; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    if (path.empty()) continue;
    // INBOX exists by the IMAP standard, so a CREATE for it is skipped whatever its case.
    if (util::iequals_ascii(path, "INBOX")) {
      log_skipped_inbox(side, path);
      continue;
    }
    // A name listed only as the parent of others (\Noselect) is still
    // created when it is the folder asked for, so that it can hold mail.
    if (folder_exists(path) && !(i + 1 == paths.size() && last_exists_unselectable)) {
      log_skipped_existing(side, path);
      continue;
    }
    // A thrown CREATE leaves reply empty and its message in failure; these are the two inputs that
    // create_answer tells apart.
    std::optional<Reply> reply;
    std::string failure;
    try {
      reply = need_client(imap).create(quote_mailbox(path));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!create_answer(path, reply, failure)) return false;
  }
  return true;
}

// Turns one CREATE outcome into go on (true) or stop (false). With a reply, OK or an
// already-exists text is success and any other text is failure. With only a failure text,
// already-exists is success, a logged-out session throws ImapAuthExpired, a connection error
// reconnects and retries once, and anything else fails.
bool ImapConnection::create_answer(const std::string& path, const std::optional<Reply>& reply,
                                   const std::string& failure) {
  const char* s = side.c_str();
  const char* p = path.c_str();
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
    return true;
  }

  if (already_exists_re().found(failure)) {
    logger().debug(util::strfmt("%s: folder [%s] already exists (exception)", s, p));
    return true;
  }
  if (is_logged_out_text(failure)) {
    throw ImapAuthExpired(side_number(),
                          side + ": session terminated by server (BYE) — authentication may have expired: " + failure);
  }
  if (!connection_error_re().found(failure)) {
    logger().warning(util::strfmt("%s: error creating folder [%s]: %s", s, p, failure.c_str()));
    return false;
  }

  logger().warning(
      util::strfmt("%s: connection error creating [%s]: %s — reconnecting and retrying", s, p, failure.c_str()));
  // A reconnect that fails on authentication throws, since further CREATEs would fail the same
  // way; any status other than "ok" stops the creation with false.
  ReconnectStatus status = reconnect();
  if (status == "auth_failed") {
    throw ImapAuthExpired(side_number(), side + ": re-authentication failed after reconnect — token may have expired");
  }
  if (status != "ok") return false;
  try {
    // The retry is judged here rather than through create_answer again, so a second connection
    // error cannot start another reconnect.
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
  return true;
}

// Starts the LISTs for the folder's paths without waiting for them. The returned tag stays empty
// when there is nothing to list, no client exists or the send threw; otherwise its "pathsN" value
// keys the pipelined commands in listing_ until paths_collect takes them.
PathsSent ImapConnection::paths_send(const std::string& folder, const std::string& separator) {
  PathsSent sent{std::nullopt, folder, separator};
  std::vector<ImapClient::Queued> queue;
  for (const std::string& path : paths_to_list(folder, separator))
    queue.push_back({"LIST", {Arg("\"\""), quote_mailbox(path)}, "LIST"});
  if (queue.empty() || !imap) return sent;
  try {
    ImapClient::Pipelined lists = imap->pipeline_send(std::move(queue));
    // The prefix and the shared counter openings_sent_ keep each tag distinct from every paths and
    // create tag.
    sent.tag = "paths" + std::to_string(++openings_sent_);
    listing_.emplace(*sent.tag, std::move(lists));
  } catch (const std::exception&) {
    // Asked again by the caller.
  }
  return sent;
}

// Waits for the LISTs started under sent.tag and pairs each answer with its path by position. No
// paths gives an empty listing without any wait; a missing tag, a missing client or a failed wait
// gives nullopt, for the caller to list again.
std::optional<PathsListed> ImapConnection::paths_collect(const PathsSent& sent) {
  const std::vector<std::string> paths = paths_to_list(sent.folder, sent.separator);
  if (paths.empty()) return PathsListed{};
  auto it = sent.tag ? listing_.find(*sent.tag) : listing_.end();
  if (it == listing_.end()) return std::nullopt;
  ImapClient::Pipelined lists = std::move(it->second);
  // Erased before the wait, so a second collect with the same tag gets nullopt and a wait that
  // throws leaves nothing behind.
  listing_.erase(it);
  std::vector<Reply> replies;
  try {
    if (!imap) return std::nullopt;
    replies = imap->pipeline_wait(std::move(lists));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  PathsListed listed;
  // When there are fewer answers than paths, the later paths are left out of the listing rather
  // than marked absent.
  for (std::size_t i = 0; i < paths.size() && i < replies.size(); ++i)
    listed.push_back(listing_of(paths[i], replies[i]));
  return listed;
}

// Plans the folder's paths from the listing and pipelines one CREATE for each path planned for
// creation. Sent or not, the plan is stored in creating_ under a new "createN" tag so that
// create_collect can finish it; made.sent stays empty when nothing went out.
CreateSent ImapConnection::create_send(const std::string& folder, const std::string& separator,
                                       const PathsListed& listed) {
  Creation made{creation_plan(folder, separator, listed), std::nullopt};
  std::vector<ImapClient::Queued> queue;
  bool literal = false;
  for (const PlannedPath& p : made.plan) {
    if (p.step != PathStep::create) continue;
    Arg name = quote_mailbox(p.path);
    literal = literal || name.is_literal;
    queue.push_back({"CREATE", {std::move(name)}, ""});
  }
  // A name sent as a literal waits for the server's go-ahead: such a
  // creation goes one path after the other.
  if (!queue.empty() && !literal && imap) {
    try {
      made.sent = imap->pipeline_send(std::move(queue));
    } catch (const std::exception&) {
      // Done one by one when collected, with the usual lines.
    }
  }
  CreateSent sent{"create" + std::to_string(++openings_sent_), folder, separator};
  creating_.emplace(*sent.tag, std::move(made));
  return sent;
}

// Reads the pipelined CREATE answers in plan order, judges each through create_answer and logs the
// skipped INBOX and existing paths. The second value is true when the work fell back to
// create_paths or when reconnect_count changed meanwhile.
CreateOutcome ImapConnection::create_collect(const CreateSent& sent) {
  auto it = sent.tag ? creating_.find(*sent.tag) : creating_.end();
  // Sent on a connection opened again since: nothing of it is taken.
  if (it == creating_.end()) return {create_folder_with_parents(sent.folder, sent.separator), true};
  Creation made = std::move(it->second);
  creating_.erase(it);
  std::optional<std::vector<Reply>> replies;
  try {
    if (made.sent && imap) replies = imap->pipeline_wait(std::move(*made.sent));
  } catch (const std::exception&) {
    // The paths from the first CREATE on are done one by one below.
  }
  // A snapshot of the count: create_answer may reconnect, after which the remaining pipelined
  // answers belong to the closed connection.
  const int reconnects = reconnect_count;
  std::size_t answer = 0;
  for (std::size_t i = 0; i < made.plan.size(); ++i) {
    const PlannedPath& p = made.plan[i];
    if (p.step == PathStep::inbox) log_skipped_inbox(side, p.path);
    if (p.step == PathStep::exists) log_skipped_existing(side, p.path);
    if (p.step != PathStep::create) continue;
    // A CREATE without its answer, or after a reconnection: from here on
    // each path is listed again and created alone.
    if (!replies || answer >= replies->size() || reconnect_count != reconnects)
      return {create_paths(folder_paths(sent.folder, sent.separator), i), true};
    const Reply& reply = (*replies)[answer++];
    // Other answers as the command alone would have raised them.
    const bool went =
        reply.status == "OK" || reply.status == "NO"
            ? create_answer(p.path, reply, "")
            : create_answer(p.path, std::nullopt, "CREATE command error: " + reply.status + " " + reply.text());
    if (!went) return {false, reconnect_count != reconnects};
  }
  return {true, reconnect_count != reconnects};
}

// Makes sure folder exists, is subscribed and can be selected. An existing folder with at least
// one message returns at once; otherwise a message flagged \Deleted is appended and expunged,
// which leaves the folder selected and empty. Returns false on a failed creation, a failed APPEND
// or SELECT, or any exception in that last step.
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
    // A refused or failed SUBSCRIBE is only logged, and the folder is still made selectable.
    need_client(imap).subscribe(quote_mailbox(folder));
  } catch (const std::exception& e) {
    logger().warning(util::strfmt("%s: ensure_selectable: SUBSCRIBE [%s] failed: %s", s, f, e.what()));
  }

  try {
    Reply reply = need_client(imap).select(quote_mailbox(folder));
    if (reply.status == "OK") {
      std::int64_t count = 0;
      // select() collects the EXISTS lines, each kept as its bare number, so a front line "3"
      // gives 3; with no EXISTS line the front item is null and the count stays 0.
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
    // The APPEND answer's tagged text can carry the APPENDUID code; for a code text "38505 3955",
    // the part after the first space, "3955", is checked by canonical_uid.
    std::optional<std::string> new_uid;
    for (const Item& item : appended.data) {
      if (!item) continue;
      auto code = response_code(item->line);
      if (code && code->first == "APPENDUID") {
        std::size_t sp = code->second.find(' ');
        std::string uid = sp == std::string::npos ? std::string() : code->second.substr(sp + 1);
        if (std::optional<std::string> canonical = canonical_uid(uid)) new_uid = std::move(canonical);
      }
    }

    // Selected again because EXPUNGE and UID are allowed only in the SELECTED state, and the
    // earlier SELECT may have failed.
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
