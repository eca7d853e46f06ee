// The appends of a folder's copy: the window of appends in flight, each
// message's copy line in host 1's order, and the recovery after host 2
// refuses one, so that nothing goes twice and nothing is taken for copied
// that host 2 does not hold.
#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "engine/imap/append_args.hpp"
#include "engine/imap/keyword_fallback.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/run/text.hpp"
#include "engine/sync/folder_copy.hpp"
#include "engine/sync/host2_flags.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// Appends in flight at most, by count and by bytes.
constexpr std::size_t APPEND_WINDOW_MSGS = 128;
constexpr int64_t APPEND_WINDOW_BYTES = int64_t{32} << 20;

}  // namespace

FolderCopy::Step FolderCopy::append(const std::string& uid, const H1Message& m, const std::string& msg_id,
                                    std::string raw, double msg_start) {
  std::optional<std::string> message = tw_._transform_message(std::move(raw), uid, h1_fold_);
  if (!message) return Step::done;
  if (args_.truncmess && *args_.truncmess > 0 && message->size() > static_cast<std::size_t>(*args_.truncmess))
    message->resize(static_cast<std::size_t>(*args_.truncmess));
  Host2Facts sendable = host2_facts(msg_id, tw_.flags_for_host2(m.flags), m.odd_flags,
                                    args_.syncinternaldates ? m.idate : std::string(), append_flags_room(h2_fold_));
  const int64_t real_size = static_cast<int64_t>(message->size());
  const std::size_t ticket = appends_->add(std::move(*message), sendable.flags, sendable.idate);
  message.reset();
  in_flight_[ticket] = InFlight{msg_id, uid, *m.fp, std::move(sendable.flags), std::move(sendable.warnings),
                                real_size, msg_start};
  if (!reports_.push({[this, ticket] { return copied(ticket); }, true, *m.fp, 1, real_size})) return Step::end;
  return Step::next;
}

bool FolderCopy::copied(std::size_t ticket) {
  // What was left out is told with the message's copy line, in its order.
  for (const std::string& line : std::exchange(in_flight_.at(ticket).warnings, {})) logger().warning(line);
  AppendResult appended = appends_->take(ticket);
  // Each hold marks one more refused message to go alone: this ends.
  while (appended.held) {
    if (!recover_appends(appended)) return false;
    appended = appends_->take(ticket);
  }
  const InFlight sent = std::move(in_flight_.at(ticket));
  in_flight_.erase(ticket);
  if (!appended.ok()) {
    tell_failed_append(sent.msg_id, sent.uid, sent.real_size, appended);
    return true;
  }
  return tell_copied(ticket, sent, appended);
}

bool FolderCopy::tell_copied(std::size_t ticket, const InFlight& sent, const AppendResult& appended) {
  const std::string& msg_id = sent.msg_id;
  const std::string& fp = sent.fp;
  const int64_t real_size = sent.real_size;
  if (!appended.keywords_left_out.empty())
    logger().warning(keywords_refused(msg_id, appended.keywords_left_out, appended.reason));
  Tidewell::Counters& counters = tw_.counters;
  const std::string& new_uid = *appended.uid;
  counters.total_bytes_transferred += real_size;
  ++counters.nb_msg_transferred;
  remember(fp, new_uid);
  if (new_uid != "OK") h2_flags_known_[new_uid] = flag_keys(sent.target_flags);
  else if (!unnamed_counted_.erase(ticket)) ++unnamed_copies_[fp];
  see_h2_uid(new_uid);
  tw_.h2_folders_of_md5[fp][h2_fold_] = 1;

  const double now = tw_.clock.now();
  const double elapsed = std::max(now - tw_.begin_transfer_time, 1e-9);
  const double msg_duration = now - sent.msg_start;
  const double kib = static_cast<double>(counters.total_bytes_transferred) / 1024.0;
  tw_.pr(msg_id + " {" + std::to_string(real_size) + "}\t to " + h2_fold_ + "/" + new_uid + "\t " +
         util::strfmt("%.2f", static_cast<double>(counters.nb_msg_transferred) / elapsed) + " msgs/s  " +
         util::strfmt("%.3f", kib / elapsed) + " KiB/s  " + util::strfmt("%.3f", kib) + " KiB copied  " +
         tw_.eta(msg_duration));
  tw_._sleep_if_needed();
  if (args_.delete1) pass_.h1_msgs_to_delete.emplace_back(sent.uid, sent.fp);
  if (given(args_.exitwhenover) && counters.total_bytes_transferred >= *args_.exitwhenover) {
    tw_.errors_incr("Maximum bytes transferred reached, " + std::to_string(counters.total_bytes_transferred) +
                    " >= " + std::to_string(*args_.exitwhenover) + ", ending sync");
    tw_._abort_requested = true;
    return false;
  }
  return true;
}

void FolderCopy::tell_failed_append(const std::string& msg_id, const std::string& uid, int64_t real_size,
                                    const AppendResult& appended) {
  HeaderFieldMap meta = c1_.fetch_headers(uid, {"From", "Subject", "Date"});
  auto first = [&meta](const char* key) {
    auto f = meta.find(key);
    return f == meta.end() || f->second.empty() ? std::string() : std::string(util::trim_ascii(f->second.front()));
  };
  // This block bypasses the logger: its texts of the servers and of the
  // message are escaped here, as the logger escapes every record.
  FAILEDMESSAGES() += escape_controls(msg_id + " {" + std::to_string(real_size) + "} to " + h2_fold_ +
                                      " (From: " + first("FROM") + "; Subject: " + first("SUBJECT") +
                                      "; Date: " + first("DATE") + ")") +
                      "\r\n" + escape_controls(appended.reason) + "\r\n";
  tw_.errors_incr("could not append " + msg_id + " (" + bytes_display_dec(static_cast<double>(real_size)) + ") to " +
                  h2_fold_ + ": " + appended.reason);
}

bool FolderCopy::recover_appends(const AppendResult& held) {
  // The connection was closed so that no message text could be read there
  // as commands, and read until the server ended that session: what had
  // gone out with the refused message is stored by now or never. Host 2 is
  // asked, as a re-run would, and only what it lacks goes again.
  const std::string& why = held.reason;
  if (held.may_still_store) {
    // Sent again now, a message could land twice; the next run finds it by identity.
    // The refused ones are named as such: their refusal was read.
    const std::size_t unconfirmed = appends_->unsettled().size() - appends_->refused().size();
    end_after_refusal(held, true, [&](std::size_t left) {
      return "Host2: connection closed after a refusal (" + why +
             ") and the server did not end that session within the time-out; " + std::to_string(unconfirmed) +
             " messages sent on it are not confirmed and not sent again in this run; folder [" + h1_fold_ +
             "] ended with " + std::to_string(left) + " messages not copied";
    });
    return false;
  }
  tw_.pr("Host2: connection closed after a refusal (" + why + "); opening it again to go on with folder [" +
         h2_fold_ + "]");
  if (!tw_._reopen_folder(c2_, h2_fold_)) {
    end_after_refusal(held, false, [&](std::size_t left) { return folder_ended(c2_, why, left); });
    return false;
  }
  if (!find_unsettled()) {
    const std::string failure = fetch_failure(c2_);
    end_after_refusal(held, false, [&](std::size_t left) {
      return "Host2: messages of folder [" + h2_fold_ + "] could not be read after a refusal (" + failure +
             "); folder [" + h1_fold_ + "] ended with " + std::to_string(left) + " messages not copied";
    });
    return false;
  }
  appends_->resume();
  return true;
}

void FolderCopy::end_after_refusal(const AppendResult& held, bool name_refused,
                                   const std::function<std::string(std::size_t)>& ended) {
  const std::vector<std::size_t> refused = name_refused ? appends_->refused() : std::vector<std::size_t>{};
  std::size_t told = 0;
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    const std::size_t ticket = it->first;
    std::optional<AppendResult> answer = appends_->answer_of(ticket);
    const bool stored = answer && answer->ok();
    if (!stored && std::find(refused.begin(), refused.end(), ticket) == refused.end()) {
      ++it;
      continue;
    }
    // In message order: each with what was left out of it first.
    const InFlight sent = std::move(it->second);
    it = in_flight_.erase(it);
    ++told;
    for (const std::string& line : sent.warnings) logger().warning(line);
    if (stored) {
      tell_copied(ticket, sent, *answer);
    } else {
      AppendResult failed;
      failed.reason = held.reason;
      tell_failed_append(sent.msg_id, sent.uid, sent.real_size, failed);
    }
  }
  tw_.errors_incr(ended(appends_->waiting() - told + (pass_.h1_uids.size() - taken_up_)));
  h1_live_.stop();
  // Host 2 holds these: a later run finds them there and never marks them.
  if (args_.delete1 && !args_.dry && !pass_.h1_msgs_to_delete.empty()) tw_._delete1_messages(h1_fold_, pass_);
}

bool FolderCopy::find_unsettled() {
  // Asked even with none in doubt: what host 2 stored since is indexed,
  // and a copy stored without a UID is accounted for before it is taken.
  const std::vector<std::size_t> tickets = appends_->unsettled();
  auto newcomers = host2_newcomers();
  if (!newcomers) return false;
  // Stored without a UID and not taken yet: counted now, as if taken.
  for (std::size_t ticket : appends_->stored_unnamed()) {
    auto sent = in_flight_.find(ticket);
    if (sent != in_flight_.end() && unnamed_counted_.insert(ticket).second) ++unnamed_copies_[sent->second.fp];
  }
  std::multimap<std::string, std::string> unclaimed;  // identity -> UID
  for (auto& [fp, uid] : *newcomers) {
    see_h2_uid(uid);
    remember(fp, uid);
    // A copy of this pass whose UID the server did not tell: one of these is it.
    auto unnamed = unnamed_copies_.find(fp);
    if (unnamed != unnamed_copies_.end() && unnamed->second > 0) {
      --unnamed->second;
      continue;
    }
    unclaimed.emplace(fp, uid);
  }
  for (std::size_t ticket : tickets) {
    auto sent = in_flight_.find(ticket);
    if (sent == in_flight_.end()) continue;
    auto found = unclaimed.find(sent->second.fp);
    if (found == unclaimed.end()) continue;
    appends_->settle(ticket, found->second);
    unclaimed.erase(found);
  }
  // The rest came from elsewhere: host 2 holds them as it held its others.
  for (auto& [fp, uid] : unclaimed) pass_.h2_uids_of[fp].push_back(uid);
  return true;
}

std::optional<std::vector<std::pair<std::string, std::string>>> FolderCopy::host2_newcomers() {
  std::optional<std::vector<std::string>> uids = c2_.uids_above(h2_highest_seen_);
  if (!uids) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t from = 0; from < uids->size(); from += INDEX_BATCH) {
    std::vector<std::string> chunk = slice(*uids, from, INDEX_BATCH);
    std::optional<FactsByUid> facts = c2_.facts_collect(c2_.facts_send(chunk, fact_want_));
    for (const std::string& uid : chunk) {
      bool voided = false;
      std::optional<std::string> fp = host2_identity(uid, identity_facts(facts, uid), voided);
      if (!fp) return std::nullopt;
      out.emplace_back(std::move(*fp), uid);
    }
  }
  return out;
}

void FolderCopy::see_h2_uid(const std::string& uid) {
  if (auto number = uid_number(uid)) h2_highest_seen_ = std::max(h2_highest_seen_, *number);
}

bool FolderCopy::keep_window() {
  // The window of appends in flight, bounded by count and bytes.
  while (!reports_.empty() && (one_at_a_time_ || appends_->waiting() > APPEND_WINDOW_MSGS ||
                               appends_->waiting_bytes() > APPEND_WINDOW_BYTES))
    if (!reports_.run_next()) return false;
  return true;
}

void FolderCopy::open_next_folder() {
  // What may still follow the appends' answers: a queued flag resync, the
  // deletions and expunges at the end of the folder. Only then is this
  // folder done with its selection on either side; otherwise the next
  // opening waits for its turn, or its SELECT would cost two more (this
  // folder selected again, then the next). A failed append's header fetch
  // cannot be foreseen: it selects this folder again first.
  if (!start_ || !start_->open_next || queued_resyncs_ > 0) return;
  if (args_.delete1 || args_.expunge1 || args_.delete1emptyfolders || args_.delete2 || args_.expunge2) return;
  std::function<void(bool)> open_next = std::move(start_->open_next);
  start_->open_next = nullptr;
  // The last batch goes out first: nothing sent after it can hold it back.
  appends_->flush();
  if (!c2_.usable()) {
    // Closed after a refusal: host 2 is opened again when that message's
    // result is taken, and the next folder waits for its turn.
    start_->open_next = std::move(open_next);
    return;
  }
  // Host 2 gets no SELECT while appends wait for their answers: a
  // connection lost there would lose those answers too.
  open_next(appends_->waiting() == 0);
}

}  // namespace tidewell
