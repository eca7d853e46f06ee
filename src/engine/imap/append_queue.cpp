#include "engine/imap/append_queue.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/imap/append_args.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/keyword_fallback.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/imap/uid_set.hpp"
#include "util/regex.hpp"

namespace tidewell {

namespace {

const util::Regex& appenduid_set_re() {
  static const util::Regex re = *util::Regex::compile(R"(\[APPENDUID \d+ ([0-9:,]+)\])");
  return re;
}

std::string first_line(const Reply& reply) {
  if (reply.data.empty() || !reply.data.front()) return "";
  return reply.data.front()->line;
}

}  // namespace

AppendQueue::AppendQueue(ImapConnection& conn, std::string folder, AppendLimits limits)
    : conn_(conn), folder_(std::move(folder)), limits_(limits) {
  multi_ = conn_.imap && conn_.imap->offers("MULTIAPPEND");
}

std::size_t AppendQueue::add(std::string message, const std::string& flags, const std::string& idate) {
  Entry e;
  e.bytes = static_cast<int64_t>(message.size());
  e.message = crlf_normalise(std::move(message));
  e.flags = append_flag_arg(flags);
  e.idate = idate;
  waiting_bytes_ += e.bytes;
  open_bytes_ += e.bytes;
  entries_.push_back(std::move(e));
  std::size_t ticket = next_++;
  if (!multi_ || ticket + 1 - open_first_ >= limits_.batch_messages || open_bytes_ >= limits_.batch_bytes) {
    send_open();
  }
  return ticket;
}

void AppendQueue::send_open() {
  if (held_) return;
  send_singles();
  if (held_ || open_first_ == next_) return;
  // A batch goes out only after the one before it has its answer: a refused
  // batch is sent again message by message before anything later reaches
  // the server, so the server sees the messages in their order.
  if (multi_) {
    while (!sent_.empty() && !held_) settle_oldest();
    if (held_) return;
  }
  send(Command{open_first_, next_ - open_first_, {}});
  open_first_ = next_;
  open_bytes_ = 0;
}

void AppendQueue::send_singles() {
  while (open_first_ < next_ && !held_) {
    const std::size_t t = open_first_;
    if (entry(t).result) {
      ++open_first_;
    } else if (t < careful_end_) {
      // Nothing else in flight: this refusal, if it comes again, must come
      // before the message leaves and name this message alone.
      while (!sent_.empty() && !held_) settle_oldest();
      if (held_) return;
      ++open_first_;
      if (std::optional<AppendResult> r = send_one(entry(t), true)) set_result(t, std::move(*r));
    } else if (entry(t).tried) {
      // Went out before a refusal closed the connection, and the server
      // was not found to hold it.
      ++open_first_;
      send(Command{t, 1, {}});
    } else {
      return;
    }
  }
}

void AppendQueue::send(Command c) {
  std::vector<ImapClient::AppendPart> parts;
  for (std::size_t t = c.first; t < c.first + c.count; ++t) {
    Entry& e = entry(t);
    e.tried = true;
    parts.push_back({e.flags, e.idate, e.message});
  }
  try {
    if (!conn_.imap) throw ImapError("not connected to the server");
    c.tag = conn_.imap->append_send(quote_mailbox(folder_), parts);
  } catch (const std::exception& ex) {
    Answer a;
    a.error = append_error(ex);
    if (conn_.imap && conn_.imap->broken()) {
      settle_broken(c, std::move(a));
      return;
    }
    if (c.count == 1) {
      set_result(c.first, *a.error);
    } else {
      resend(c);
    }
    return;
  }
  sent_.push_back(std::move(c));
}

void AppendQueue::settle_oldest() {
  Command c = std::move(sent_.front());
  sent_.pop_front();
  Answer a = wait_answer(c);
  if (!a.reply && conn_.imap && conn_.imap->broken()) {
    settle_broken(c, std::move(a));
    return;
  }
  give(c, a);
}

AppendQueue::Answer AppendQueue::wait_answer(const Command& c) {
  Answer a;
  try {
    a.reply = conn_.imap->append_wait(c.tag);
  } catch (const ImapRefusedUnasked& ex) {
    a.error = append_error(ex);
    a.refused_unasked = true;
  } catch (const std::exception& ex) {
    a.error = append_error(ex);
  }
  return a;
}

void AppendQueue::give(const Command& c, const Answer& a) {
  if (c.count == 1) {
    std::optional<AppendResult> r = a.reply ? outcome(entry(c.first), *a.reply) : a.error;
    if (r) set_result(c.first, std::move(*r));
  } else if (a.reply && a.reply->status == "OK") {
    std::optional<std::vector<std::string>> uids;
    const std::string text = first_line(*a.reply);  // the match points into it
    util::SearchResult m = appenduid_set_re().search(text);
    if (m) uids = expand_uid_set(m.match.group(1), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      AppendResult r;
      r.uid = uids && uids->size() == c.count ? (*uids)[i] : std::string("OK");
      set_result(c.first + i, std::move(r));
    }
  } else if (a.error && conn_.imap && conn_.imap->broken()) {
    // The connection is gone: the first message gets what ended it, the
    // others what a command on a closed connection gets.
    set_result(c.first, *a.error);
    resend(Command{c.first + 1, c.count - 1, {}});
  } else {
    resend(c);
  }
}

void AppendQueue::settle_broken(const Command& c, Answer a) {
  // Every answer the closed connection still holds is read before deciding.
  std::vector<std::pair<Command, Answer>> flight{{c, std::move(a)}};
  while (!sent_.empty()) {
    Command next = std::move(sent_.front());
    sent_.pop_front();
    Answer answer = wait_answer(next);
    flight.emplace_back(std::move(next), std::move(answer));
  }
  bool refused = false;
  for (const auto& [cmd, answer] : flight) refused = refused || answer.refused_unasked;
  // Held before the answers read are given: what one of them would send
  // again waits for the new connection.
  held_ = refused;
  for (const auto& [cmd, answer] : flight) {
    if (!refused || answer.reply) {
      give(cmd, answer);
      continue;
    }
    if (answer.refused_unasked) {
      careful_end_ = std::max(careful_end_, cmd.first + cmd.count);
      held_reason_ = answer.error->reason;
    }
    for (std::size_t t = cmd.first; t < cmd.first + cmd.count; ++t) {
      // A refused one too: a server, or a relay, may have stored it all the same.
      entry(t).unsettled = true;
      entry(t).closing_refusal = answer.refused_unasked;
    }
  }
  held_open_ = refused && conn_.imap && !conn_.imap->session_ended();
}

void AppendQueue::resend(const Command& c) {
  if (held_) {
    // Read after a refusal closed the connection: none of them was stored,
    // and each goes alone on the new one.
    for (std::size_t t = c.first; t < c.first + c.count; ++t) entry(t).again = true;
    careful_end_ = std::max(careful_end_, c.first + c.count);
    return;
  }
  // Each waits for "+": a refusal then comes before the message leaves,
  // and the connection stays open for the next one.
  for (std::size_t t = c.first; t < c.first + c.count; ++t)
    if (std::optional<AppendResult> r = send_one(entry(t), true)) set_result(t, std::move(*r));
}

std::optional<AppendResult> AppendQueue::send_one(Entry& e, bool careful) {
  e.tried = true;
  try {
    if (!conn_.imap) throw ImapError("not connected to the server");
    std::string tag = conn_.imap->append_send(quote_mailbox(folder_), {{e.flags, e.idate, e.message}}, careful);
    return outcome(e, conn_.imap->append_wait(tag));
  } catch (const std::exception& ex) {
    return append_error(ex);
  }
}

std::optional<AppendResult> AppendQueue::outcome(Entry& e, const Reply& reply) {
  AppendResult r = append_result(reply);
  if (reply.status != "NO" || !e.left_out.empty()) return r;
  std::optional<FlagKinds> kinds = without_keywords(e.flags, r.reason);
  if (!kinds) return r;
  e.flags = std::move(kinds->system);
  e.left_out = std::move(kinds->keywords);
  e.left_out_why = std::move(r.reason);
  // The answers in flight come first: a refusal among them closes the
  // connection, and this message then goes on the new one.
  while (!sent_.empty() && !held_) settle_oldest();
  if (held_) {
    e.again = true;
    return std::nullopt;
  }
  // Waits for "+", so that a refusal of this one cannot close the connection.
  return send_one(e, true);
}

void AppendQueue::set_result(std::size_t ticket, AppendResult r) {
  Entry& e = entry(ticket);
  if (r.ok() && !e.left_out.empty()) {
    r.keywords_left_out = std::move(e.left_out);
    r.reason = std::move(e.left_out_why);
  }
  e.result = std::move(r);
  e.unsettled = e.again = e.closing_refusal = false;
  // The bytes were kept only for a message that might go out again.
  std::string().swap(e.message);
}

std::vector<std::size_t> AppendQueue::tickets_where(const std::function<bool(const Entry&)>& keep) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (keep(entries_[i])) out.push_back(base_ + i);
  return out;
}

std::vector<std::size_t> AppendQueue::unsettled() const {
  return tickets_where([](const Entry& e) { return e.unsettled; });
}

std::vector<std::size_t> AppendQueue::refused() const {
  return tickets_where([](const Entry& e) { return e.closing_refusal; });
}

std::optional<AppendResult> AppendQueue::answer_of(std::size_t ticket) const {
  if (ticket < base_ || ticket >= next_) return std::nullopt;
  return entries_[ticket - base_].result;
}

std::vector<std::size_t> AppendQueue::stored_unnamed() const {
  return tickets_where([](const Entry& e) { return e.result && e.result->ok() && *e.result->uid == "OK"; });
}

void AppendQueue::settle(std::size_t ticket, std::string uid) {
  if (ticket < base_ || ticket >= next_ || !entry(ticket).unsettled) return;
  AppendResult r;
  r.uid = std::move(uid);
  set_result(ticket, std::move(r));
}

void AppendQueue::resume() {
  if (!held_) return;
  held_ = false;
  held_open_ = false;
  for (std::size_t t = base_; t < next_; ++t) {
    Entry& e = entry(t);
    if (!e.unsettled && !e.again) continue;
    e.unsettled = e.again = e.closing_refusal = false;
    open_first_ = std::min(open_first_, t);
  }
}

std::optional<AppendResult> AppendQueue::held_by_refusal() {
  while (!sent_.empty() && !held_) settle_oldest();
  if (!held_) return std::nullopt;
  return held_result();
}

AppendResult AppendQueue::held_result() const {
  AppendResult r;
  r.reason = held_reason_;
  r.held = true;
  r.may_still_store = held_open_;
  return r;
}

AppendResult AppendQueue::take(std::size_t ticket) {
  if (ticket != base_ || entries_.empty()) throw std::logic_error("append results are taken in order");
  if (!entries_.front().result && !held_) {
    if (open_first_ <= ticket) send_open();
    while (!entries_.front().result && !held_ && !sent_.empty()) settle_oldest();
  }
  if (!entries_.front().result && held_) return held_result();
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  ++base_;
  waiting_bytes_ -= e.bytes;
  AppendResult r = e.result ? std::move(*e.result) : AppendResult{std::nullopt, "unknown error", false};
  if (!r.ok()) log_append_failure(folder_, r);
  return r;
}

std::unique_ptr<MessageAppender> ImapConnection::appender(const std::string& folder) {
  return std::make_unique<AppendQueue>(*this, folder);
}


}  // namespace tidewell
