// The opening of a folder with its search pipelined, subscriptions, and the
// DELETE of a folder alone: the MailStore operations on folders that the
// folder loop and the copy of a folder use.
#include <memory>
#include <stdexcept>
#include <string_view>

#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/imap/parse.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// The search answer, read when the copy asks for it.
std::function<std::optional<std::vector<std::string>>()> lazy_search(ImapConnection& conn, Reply reply) {
  auto held = std::make_shared<Reply>(std::move(reply));
  return [&conn, held] { return conn.search_result(*held); };
}

// The facts answer, read once when the copy asks for it.
std::function<std::optional<FactsByUid>(const std::vector<std::string>&, FactItems)> lazy_facts(ImapConnection& conn,
                                                                                                Reply reply) {
  auto held = std::make_shared<Reply>(std::move(reply));
  return [&conn, held](const std::vector<std::string>& uids, FactItems want) {
    return facts_from_reply(conn, std::move(*held), uids, want);
  };
}

}  // namespace

OpenSent ImapConnection::open_send(const std::string& folder, const std::string& criteria, const FactItems* facts,
                                   bool subscribe_first) {
  std::vector<ImapClient::Queued> queue;
  if (subscribe_first) queue.push_back({"SUBSCRIBE", {quote_mailbox(folder)}, ""});
  queue.push_back({"SELECT", {quote_mailbox(folder)}, ""});
  queue.push_back({"UID", {Arg("SEARCH"), Arg(criteria)}, "SEARCH"});
  if (facts) queue.push_back({"UID", {Arg("FETCH"), Arg("1:*"), Arg(fact_items(*facts))}, "FETCH"});
  OpenSent sent;
  if (!imap) return sent;
  try {
    Opening opening{imap->pipeline_send(std::move(queue)), subscribe_first};
    sent.tag = "open" + std::to_string(++openings_sent_);
    opening_.emplace(*sent.tag, std::move(opening));
  } catch (const std::exception&) {
    // Done again one by one by the caller, with the usual messages.
  }
  return sent;
}

std::optional<OpenedFolder> ImapConnection::open_collect(OpenSent sent) {
  if (!sent.tag) return std::nullopt;
  auto it = opening_.find(*sent.tag);
  if (it == opening_.end()) return std::nullopt;
  Opening opening = std::move(it->second);
  opening_.erase(it);
  std::vector<Reply> replies;
  try {
    if (!imap) return std::nullopt;
    replies = imap->pipeline_wait(std::move(opening.sent));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  OpenedFolder opened;
  std::size_t at = 0;
  if (opening.subscribe) {
    const Reply& sub = replies[at++];
    opened.subscribed = sub.status == "OK";
    if (sub.status != "OK" && sub.status != "NO")
      opened.subscribe_error = "SUBSCRIBE command error: " + sub.status + " " + sub.text();
  }
  opened.selected = replies[at].status == "OK";
  if (!opened.selected) return opened;
  opened.searched = replies[at + 1].status == "OK";
  opened.uids = lazy_search(*this, std::move(replies[at + 1]));
  if (replies.size() > at + 2) opened.facts = lazy_facts(*this, std::move(replies[at + 2]));
  return opened;
}

void ImapConnection::back_in_hand() {
  live_for_command();
  if (in_hand_.empty() || !imap || imap->broken()) return;
  const std::string& sent = imap->selection_sent();
  // Nothing selected on this connection yet (a fresh one): as before, the
  // command meets the state the connection is in.
  if (sent.empty() || sent == ImapClient::selection_text("SELECT", quote_mailbox(in_hand_))) return;
  select_folder(in_hand_);
}

ImapClient& ImapConnection::in_folder() {
  back_in_hand();
  return need_client(imap);
}

bool ImapConnection::subscribe(const std::string& folder, std::string* why) {
  try {
    if (!imap) throw ImapError("no connection");
    imap->subscribe(quote_mailbox(folder));
    return true;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    return false;
  }
}

bool ImapConnection::unsubscribe(const std::string& folder, std::string* why) {
  try {
    if (!imap) throw ImapError("no connection");
    Reply reply = imap->unsubscribe(quote_mailbox(folder));
    if (reply.status == "OK") return true;
    if (why) *why = reply.status + " " + reply.text();
  } catch (const std::exception& e) {
    if (why) *why = e.what();
  }
  return false;
}

bool ImapConnection::read_subscriptions(std::set<std::string>& out, bool with_parents) {
  const char* patterns[] = {"*", "\"*\"", "%"};
  for (const char* pattern : patterns) {
    if (!with_parents && std::string_view(pattern) == "%") break;
    try {
      if (!imap) return false;
      Reply reply = imap->lsub("\"\"", pattern);
      if (reply.status != "OK") continue;
      // An answer without LSUB lines is taken as a failed form, so an
      // account that keeps no subscriptions falls back to "all".
      bool usable = !reply.data.empty() && reply.data.front().has_value();
      // Decoded as the folder listing decodes its names, so the two compare.
      std::vector<std::string> names;
      for (const std::string& text : response_texts(reply.data))
        if (auto name = list_line_mailbox(text)) names.push_back(util::utf8_replace_invalid(*name));
      for (auto& n : names) out.insert(n);
      if (usable) return true;
    } catch (const std::exception&) {
      // next form
    }
  }
  return false;
}

bool ImapConnection::delete_mailbox(const std::string& folder, std::string* why) {
  try {
    if (!imap) throw std::runtime_error("no connection");
    Reply reply = imap->delete_mailbox(quote_mailbox(folder));
    if (reply.status == "OK") return true;
    if (why) *why = reply.text();
  } catch (const std::exception& e) {
    if (why) *why = e.what();
  }
  return false;
}

}  // namespace tidewell
