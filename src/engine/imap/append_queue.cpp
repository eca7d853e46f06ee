#include "engine/imap/append_queue.hpp"

#include <stdexcept>

#include "engine/imap/imap_errors.hpp"
#include "engine/imap/message_batches.hpp"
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

std::optional<std::vector<std::string>> expand_uid_set(std::string_view set, std::size_t limit) {
  std::vector<std::string> out;
  while (!set.empty()) {
    std::size_t comma = set.find(',');
    std::string_view range = set.substr(0, comma);
    std::size_t colon = range.find(':');
    auto a = uid_number(range.substr(0, colon));
    auto b = colon == std::string_view::npos ? a : uid_number(range.substr(colon + 1));
    if (!a || !b || *b < *a || *b - *a >= limit || out.size() + (*b - *a) + 1 > limit) return std::nullopt;
    for (unsigned long long u = *a; u <= *b; ++u) out.push_back(std::to_string(u));
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
    if (set.empty()) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

AppendQueue::AppendQueue(ImapConnection& conn, std::string folder, AppendLimits limits)
    : conn_(conn), folder_(std::move(folder)), limits_(limits) {
  multi_ = conn_.imap && conn_.imap->offers("MULTIAPPEND");
}

std::size_t AppendQueue::add(std::string message, const std::string& flags, const std::string& idate) {
  Entry e;
  e.bytes = static_cast<int64_t>(message.size());
  e.message = crlf_normalise(std::move(message));
  e.flags = append_flag_arg(flags);
  e.idate = idate.empty() ? std::string() : quote_string(idate);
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
  if (open_first_ == next_) return;
  // A batch goes out only after the one before it has its answer: a refused
  // batch is sent again message by message before anything later reaches
  // the server, so the server sees the messages in their order.
  if (multi_) {
    while (!sent_.empty()) settle_oldest();
  }
  Command c{open_first_, next_ - open_first_, {}};
  open_first_ = next_;
  open_bytes_ = 0;
  std::vector<ImapClient::AppendPart> parts;
  for (std::size_t t = c.first; t < c.first + c.count; ++t) {
    Entry& e = entry(t);
    parts.push_back({e.flags, e.idate, e.message});
  }
  try {
    if (!conn_.imap) throw ImapError("not connected to the server");
    c.tag = conn_.imap->append_send(quote_mailbox(folder_), parts);
  } catch (const std::exception& ex) {
    if (c.count == 1) {
      entry(c.first).result = append_error(ex);
    } else {
      resend(c);
    }
    for (std::size_t t = c.first; t < c.first + c.count; ++t) std::string().swap(entry(t).message);
    return;
  }
  if (!multi_) {
    // Nothing is sent again without a batch: the bytes are not needed any more.
    std::string().swap(entry(c.first).message);
  }
  sent_.push_back(std::move(c));
}

void AppendQueue::settle_oldest() {
  Command c = std::move(sent_.front());
  sent_.pop_front();
  std::optional<Reply> reply;
  std::optional<AppendResult> error;
  try {
    reply = conn_.imap->append_wait(c.tag);
  } catch (const std::exception& ex) {
    error = append_error(ex);
  }
  if (c.count == 1) {
    entry(c.first).result = reply ? append_result(*reply) : *error;
  } else if (reply && reply->status == "OK") {
    std::optional<std::vector<std::string>> uids;
    const std::string text = first_line(*reply);  // the match points into it
    util::SearchResult m = appenduid_set_re().search(text);
    if (m) uids = expand_uid_set(m.match.group(1), c.count);
    for (std::size_t i = 0; i < c.count; ++i) {
      AppendResult r;
      r.uid = uids && uids->size() == c.count ? (*uids)[i] : std::string("OK");
      entry(c.first + i).result = r;
    }
  } else if (error && conn_.imap && conn_.imap->broken()) {
    // The connection is gone: the first message gets what ended it, the
    // others what a command on a closed connection gets.
    entry(c.first).result = *error;
    resend(Command{c.first + 1, c.count - 1, {}});
  } else {
    resend(c);
  }
  for (std::size_t t = c.first; t < c.first + c.count; ++t) std::string().swap(entry(t).message);
}

void AppendQueue::resend(const Command& c) {
  for (std::size_t t = c.first; t < c.first + c.count; ++t) entry(t).result = send_one(entry(t));
}

AppendResult AppendQueue::send_one(Entry& e) {
  try {
    if (!conn_.imap) throw ImapError("not connected to the server");
    std::string tag = conn_.imap->append_send(quote_mailbox(folder_), {{e.flags, e.idate, e.message}});
    return append_result(conn_.imap->append_wait(tag));
  } catch (const std::exception& ex) {
    return append_error(ex);
  }
}

AppendResult AppendQueue::take(std::size_t ticket) {
  if (ticket != base_ || entries_.empty()) throw std::logic_error("append results are taken in order");
  if (!entries_.front().result) {
    if (open_first_ <= ticket) send_open();
    while (!entries_.front().result && !sent_.empty()) settle_oldest();
  }
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  ++base_;
  waiting_bytes_ -= e.bytes;
  AppendResult r = e.result ? std::move(*e.result) : AppendResult{std::nullopt, "unknown error"};
  if (!r.ok()) log_append_failure(folder_, r);
  return r;
}

std::unique_ptr<MessageAppender> ImapConnection::appender(const std::string& folder) {
  return std::make_unique<AppendQueue>(*this, folder);
}


}  // namespace tidewell
