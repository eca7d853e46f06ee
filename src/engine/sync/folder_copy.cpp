// The copy of one folder pair: both searches, the host-2 index, the filters,
// the flag resync and the hand-over to the closing deletions; the appends
// with their copy lines are in folder_appends.cpp.
#include "engine/sync/folder_copy.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "engine/imap/append_args.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/keyword_fallback.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/run/logging.hpp"
#include "engine/sync/host2_flags.hpp"
#include "util/numbers.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

constexpr std::size_t COPY_BATCH = 500;

// All facts the loop needs of a message came in the batch answer.
bool complete(const MessageFacts& f) { return f.size && f.header && f.flags && f.idate; }

}  // namespace

std::string fetch_failure(const MailStore& conn) {
  return conn.last_error.empty() ? std::string("no usable answer") : conn.last_error;
}

std::string search_of(const SyncOptions& args, const std::optional<std::string>& own) {
  return given(own) ? *own : given(args.search) ? *args.search : "ALL";
}

std::vector<std::string> FolderCopy::slice(const std::vector<std::string>& uids, std::size_t from,
                                           std::size_t count) {
  const std::size_t end = std::min(from + count, uids.size());
  return std::vector<std::string>(uids.begin() + static_cast<std::ptrdiff_t>(from),
                                  uids.begin() + static_cast<std::ptrdiff_t>(end));
}

const MessageFacts* FolderCopy::identity_facts(const std::optional<FactsByUid>& facts, const std::string& uid) {
  if (!facts) return nullptr;
  auto it = facts->find(uid);
  return it != facts->end() && it->second.size && it->second.header ? &it->second : nullptr;
}

FolderCopy::FolderCopy(Tidewell& tw, MailStore& h1, MailStore& h2, const std::string& h1_fold,
                       const std::string& h2_fold, Tidewell::FolderStart* start)
    : tw_(tw),
      args_(tw.args),
      c1_(h1),
      c2_(h2),
      h1_fold_(h1_fold),
      h2_fold_(h2_fold),
      start_(start),
      h1_live_(tw, h1, h1_fold),
      h1_first_(h1),
      prefetch_(h1),
      rules_(SkipRules::from(tw.args)) {
  pass_.use_hdrs = tw.identity_fields();
  fact_want_ = FactItems{&pass_.use_hdrs, true, true};
  one_at_a_time_ = (args_.maxmessagespersecond && *args_.maxmessagespersecond != 0) ||
                   (args_.maxbytespersecond && *args_.maxbytespersecond != 0);
  transform_reports_ = (args_.skipmess && !args_.skipmess->empty()) || (args_.pipemess && !args_.pipemess->empty());
}

// --- both searches

bool FolderCopy::search_both() {
  // Both searches go out together; each answer is read in the order the
  // lines about it are printed. Answers that came with the SELECTs are
  // taken as they are.
  SentSearch h1_search, h2_search;
  if (!start_) {
    h1_search = c1_.search_send(search_of(args_, args_.search1));
    if (h1_search.tag) h2_search = c2_.search_send(search_of(args_, args_.search2));
  }
  std::optional<std::vector<std::string>> h1_found = search1_result(h1_search);
  if (!h1_found) {
    if (!start_) c2_.search_drop(h2_search);
    // An empty answer here would look like an empty folder to the deletions.
    tw_.errors_incr("Host1: messages of folder [" + h1_fold_ + "] could not be fetched (search failed: " +
                    c1_.last_error + ")");
    return false;
  }
  pass_.h1_uids = std::move(*h1_found);
  h1_searched_ = true;

  std::optional<std::vector<std::string>> h2_found = search2_result(h2_search);
  tw_.pr("Host1: folder [" + h1_fold_ + "] considering " + std::to_string(pass_.h1_uids.size()) + " messages");
  if (!h2_found) {
    // Without the host-2 index every message would be appended again.
    tw_.errors_incr("Host2: messages of folder [" + h2_fold_ + "] could not be searched: " + c2_.last_error +
                    "; folder not copied in this run");
    return false;
  }
  h2_uids_ = std::move(*h2_found);
  tw_.pr("Host2: folder [" + h2_fold_ + "] considering " + std::to_string(h2_uids_.size()) + " messages");
  if (args_.debugfolders)
    logger().debug(util::strfmt("Host1 folder [%s] -> Host2 folder [%s]", h1_fold_.c_str(), h2_fold_.c_str()));

  if (args_.skipemptyfolders && pass_.h1_uids.empty()) {
    tw_.pr("Host1: skipping empty folder [" + h1_fold_ + "]");
    skipped_empty_ = true;
    return false;
  }
  return drop_doubled_uids();
}

bool FolderCopy::drop_doubled_uids() {
  // A UID the server gives to several messages names none of them: a body,
  // flags or a \Deleted mark asked for under it may reach any or all.
  std::set<std::string> doubled;
  for (const auto& [uid, times] : listed_twice(pass_.h1_uids)) {
    doubled.insert(uid);
    tw_.errors_incr("- msg " + h1_fold_ + "/" + uid + " could not be fetched: the folder lists this UID for " +
                    std::to_string(times) + " messages (a malformed answer); none of them is copied or deleted");
  }
  if (!doubled.empty()) {
    const std::size_t listed = pass_.h1_uids.size();
    std::erase_if(pass_.h1_uids, [&doubled](const std::string& uid) { return doubled.count(uid) > 0; });
    tw_.counters._global_msg_idx += static_cast<int64_t>(listed - pass_.h1_uids.size());
    // Their identities are unknown: any host-2 message may be their copy.
    pass_.h1_read_failed = true;
  }
  bool index_whole = true;
  for (const auto& [uid, times] : listed_twice(h2_uids_)) {
    // The index would hold one identity for several messages, as with an unread one.
    tw_.errors_incr("Host2: messages of folder [" + h2_fold_ + "] could not be read: the folder lists UID " + uid +
                    " for " + std::to_string(times) + " messages (a malformed answer); folder not copied in this run");
    index_whole = false;
  }
  return index_whole;
}

std::optional<std::vector<std::string>> FolderCopy::search1_result(const SentSearch& sent) {
  return start_ ? start_->h1.uids() : c1_.search_collect(sent);
}

std::optional<std::vector<std::string>> FolderCopy::search2_result(const SentSearch& sent) {
  return start_ ? start_->h2.uids() : c2_.search_collect(sent);
}

// --- host 2's index

std::optional<FactsByUid> FolderCopy::given_facts(OpenedFolder& side, const std::vector<std::string>& chunk) {
  // Facts that came with the SELECT, read once; an answer that failed is asked again.
  std::optional<FactsByUid> facts;
  if (side.facts) facts = side.facts(chunk, fact_want_);
  side.facts = nullptr;
  return facts;
}

void FolderCopy::send_first_bodies() {
  // A search that failed is told in its turn: nothing is read early then.
  if (!start_ || !start_->h1.searched || !start_->h1.facts || args_.dry) return;
  std::optional<std::vector<std::string>> uids = start_->h1.uids();
  // UIDs listed twice are taken out of the list first (search_both).
  if (!uids || uids->empty() || !listed_twice(*uids).empty()) return;
  std::vector<std::string> chunk = slice(*uids, 0, COPY_BATCH);
  std::optional<FactsByUid> facts = given_facts(start_->h1, chunk);
  if (!facts) return;  // asked again in the loop
  pass_.h1_uids = std::move(*uids);
  batch_ = std::move(*facts);
  batch_end_ = chunk.size();
  first_batch_taken_ = true;
  BodyPrefetch::Plan plan;
  std::set<std::string> fps;
  plan_more(0, plan, fps, 0);
  prefetch_.send(plan, next_big(0));
}

void FolderCopy::send_first_facts() {
  if (pass_.h1_uids.empty() || first_batch_taken_) return;
  std::vector<std::string> chunk = slice(pass_.h1_uids, 0, COPY_BATCH);
  if (start_) h1_first_.ready = given_facts(start_->h1, chunk);
  // Sent ahead only over one batch of host 2's index: an answer left
  // unread for long makes a server give up on the connection.
  if (!h1_first_.ready && h2_uids_.size() <= INDEX_BATCH) {
    h1_first_.sent = c1_.facts_send(chunk, fact_want_);
    // Not sent: asked again in the loop, as any batch is.
    if (!h1_first_.sent->tag) h1_first_.sent.reset();
  }
}

bool FolderCopy::index_host2() {
  std::size_t unread = 0;
  for (std::size_t from = 0; from < h2_uids_.size(); from += INDEX_BATCH) index_chunk(from, unread);
  if (!c2_.usable()) {
    // An index with holes would have its missing messages appended again.
    tw_.errors_incr("Host2: connection lost while folder [" + h2_fold_ + "] was read (" + c2_.last_error +
                    "); folder not copied in this run");
    return false;
  }
  if (unread > 0) {
    // Any host-1 message could be the copy of one that could not be read.
    tw_.errors_incr("Host2: " + std::to_string(unread) + " of " + std::to_string(h2_uids_.size()) +
                    " messages of folder [" + h2_fold_ + "] could not be read; folder not copied in this run");
    return false;
  }
  h2_indexed_ = true;
  return true;
}

void FolderCopy::index_chunk(std::size_t from, std::size_t& unread) {
  std::vector<std::string> chunk = slice(h2_uids_, from, INDEX_BATCH);
  std::optional<FactsByUid> facts;
  if (start_ && from == 0) facts = given_facts(start_->h2, chunk);
  if (!facts) facts = c2_.facts_collect(c2_.facts_send(chunk, fact_want_));
  for (const std::string& uid : chunk) index_one(uid, identity_facts(facts, uid), unread);
}

std::optional<std::string> FolderCopy::host2_identity(const std::string& uid, const MessageFacts* f, bool& voided) {
  see_h2_uid(uid);
  if (!f) return tw_._message_identity(c2_, uid, pass_.use_hdrs, nullptr, &voided);
  HeaderFieldMap hdrs = ImapConnection::_parse_headers(Tidewell::_fold_8bit(*f->header));
  std::optional<std::string> fp = tw_._identity_from(c2_, uid, pass_.use_hdrs, hdrs, *f->size, &voided);
  if (fp && f->flags) {
    // A flag kept out of the string is none a copy is ever given: kept
    // whole, it differs from every flag word it is compared with.
    std::set<std::string> keys = flag_keys(*f->flags);
    keys.insert(f->odd_flags.begin(), f->odd_flags.end());
    h2_flags_known_[uid] = std::move(keys);
  }
  return fp;
}

void FolderCopy::index_one(const std::string& uid, const MessageFacts* f, std::size_t& unread) {
  bool voided = false;
  std::optional<std::string> fp = host2_identity(uid, f, voided);
  if (!fp) {
    // Unknown identity: never a duplicate to delete, never a match.
    logger().warning("Host2: msg " + h2_fold_ + "/" + uid + " could not be read; left out of the index");
    ++unread;
    return;
  }
  if (voided) ++tw_.counters.h2_nb_msg_noheader;
  if (pass_.h2_hash.count(*fp) && args_.delete2duplicates && !args_.dry && !voided &&
      !tw_._merged_h2_folders.count(h2_fold_)) {
    tw_.pr("Host2: deleting duplicate msg " + h2_fold_ + "/" + uid);
    c2_.delete_message(uid);
    own_marks_.insert(uid);
    return;
  }
  note_mark(uid, f);
  remember(*fp, uid);
  pass_.h2_uids_of[*fp].push_back(uid);
}

void FolderCopy::remember(const std::string& fp, const std::string& uid) {
  auto [it, inserted] = pass_.h2_hash.insert_or_assign(fp, uid);
  (void)it;
  if (inserted) pass_.h2_hash_order.push_back(fp);
}

// --- the message loop

bool FolderCopy::copy_messages() {
  appends_ = c2_.appender(h2_fold_);
  try {
    if (!message_loop()) return false;
    open_next_folder();
    if (!reports_.drain()) return false;
  } catch (const std::exception&) {
    // What was sent before the failure is reported before the failure goes on.
    reports_.drain();
    throw;
  }
  return true;
}

bool FolderCopy::message_loop() {
  for (std::size_t idx = 0; idx < pass_.h1_uids.size(); ++idx) {
    prefetch_.drop_before(idx);
    if (tw_._abort_requested) {
      // Appends under way are finished and reported first.
      reports_.drain();
      return false;
    }
    // A lost connection's answer never comes.
    if (!c1_.usable()) h1_first_.sent.reset();
    if (!c1_.usable() || !c2_.usable()) {
      // What was sent before the loss is told first; a reopened connection
      // starts with nothing in flight.
      if (!reports_.drain() || !sides_usable(idx)) return false;
    }
    if (idx >= batch_end_ && !load_batch(idx)) return false;
    if (!copy_one(idx)) return false;
  }
  return true;
}

bool FolderCopy::sides_usable(std::size_t idx) {
  // A side whose connection went away is opened again with its folder
  // selected; failing that, one line ends the folder instead of a failure
  // for every message left.
  const std::pair<MailStore*, const std::string*> sides[] = {{&c1_, &h1_fold_}, {&c2_, &h2_fold_}};
  for (auto [conn, fold] : sides) {
    if (conn->usable()) continue;
    const std::string why = conn->last_error.empty() ? std::string("connection closed") : conn->last_error;
    if (conn == &c1_ ? h1_live_.live() : tw_._reopen_folder(*conn, *fold)) continue;
    tell_folder_ended(*conn, why, pass_.h1_uids.size() - idx);
    return false;
  }
  return true;
}

void FolderCopy::tell_folder_ended(const MailStore& conn, const std::string& why, std::size_t left) {
  tw_.errors_incr(folder_ended(conn, why, left));
}

std::string FolderCopy::folder_ended(const MailStore& conn, const std::string& why, std::size_t left) const {
  return conn.label() + ": connection lost (" + why + ") and not opened again; folder [" + h1_fold_ +
         "] ended with " + std::to_string(left) + " messages not copied";
}

bool FolderCopy::load_batch(std::size_t idx) {
  batch_end_ = std::min(idx + COPY_BATCH, pass_.h1_uids.size());
  std::vector<std::string> chunk = slice(pass_.h1_uids, idx, COPY_BATCH);
  std::optional<FactsByUid> facts;
  if (h1_first_.ready) facts = std::exchange(h1_first_.ready, std::nullopt);
  else if (h1_first_.sent) facts = h1_first_.take();
  else facts = c1_.facts_collect(c1_.facts_send(chunk, fact_want_));
  if (!facts && !c1_.usable()) {
    // Lost while the batch was read: asked again on the connection opened anew.
    if (!reports_.drain() || !sides_usable(idx)) return false;
    facts = c1_.facts_collect(c1_.facts_send(chunk, fact_want_));
  }
  batch_ = facts ? std::move(*facts) : FactsByUid();
  // Lost again: a message of the batch breaks the answer. Each is then read
  // alone, the first of them on a live connection too.
  if (!facts && !c1_.usable() && (!reports_.drain() || !sides_usable(idx))) return false;
  return true;
}

bool FolderCopy::copy_one(std::size_t idx) {
  taken_up_ = idx + 1;
  const std::string& uid = pass_.h1_uids[idx];
  const H1Message m = read_message(uid);
  Step step = report_read(idx, m);
  if (step != Step::next) return step == Step::done;
  const std::string msg_id = "msg " + h1_fold_ + "/" + uid;
  step = decide(m, msg_id);
  if (step != Step::next) return step == Step::done;

  // An append goes out early only when the messages before it cannot end
  // the run or the pass.
  const bool may_end = tw_.counters.nb_errors + reports_.errors() >= tw_.errors_max ||
                       (given(args_.exitwhenover) &&
                        tw_.counters.total_bytes_transferred + reports_.bytes() >= *args_.exitwhenover);
  if (may_end && !reports_.drain()) return false;

  const double msg_start = tw_.clock.now();
  std::optional<std::string> raw;
  step = fetch_body(idx, m, raw);
  if (step != Step::next) return step == Step::done;
  if (transform_reports_ && !reports_.drain()) return false;
  step = append(uid, m, msg_id, std::move(*raw), msg_start);
  if (step != Step::next) return step == Step::done;
  return keep_window();
}

FolderCopy::H1Message FolderCopy::read_message(const std::string& uid) {
  H1Message m;
  c1_.last_error.clear();
  auto it = batch_.find(uid);
  if (it != batch_.end() && complete(it->second)) {
    const MessageFacts& f = it->second;
    HeaderFieldMap hdrs = ImapConnection::_parse_headers(Tidewell::_fold_8bit(*f.header));
    m.size = *f.size;
    m.fp = tw_._identity_from(c1_, uid, pass_.use_hdrs, hdrs, m.size, &m.voided);
    m.flags = *f.flags;
    m.odd_flags = f.odd_flags;
    m.idate = *f.idate;
    return m;
  }
  m.fp = tw_._message_identity(c1_, uid, pass_.use_hdrs, &m.size, &m.voided);
  if (!m.fp) return m;
  // Flags that could not be read must not clear the host-2 flags or go missing on the copy.
  if (std::optional<MessageFacts> f = c1_.facts_one(uid, FactItems{nullptr, false, true})) {
    m.flags = *f->flags;
    m.odd_flags = f->odd_flags;
    m.idate = *f->idate;
  } else {
    m.fp.reset();
  }
  return m;
}

FolderCopy::Step FolderCopy::report_read(std::size_t idx, const H1Message& m) {
  const std::string& uid = pass_.h1_uids[idx];
  Tidewell& tw = tw_;
  if (!m.fp) {
    pass_.h1_read_failed = true;
    if (!reports_.push({[&tw, h1_fold = h1_fold_, uid, why = fetch_failure(c1_)] {
                          ++tw.counters._global_msg_idx;
                          tw.errors_incr("- msg " + h1_fold + "/" + uid + " could not be fetched: " + why);
                          return true;
                        },
                        false, std::nullopt, 1, 0}))
      return Step::end;
    return Step::done;
  }
  pass_.h1_identities.insert(*m.fp);
  if (!reports_.push({[&tw, voided = m.voided, uid, flags = m.flags] {
                        ++tw.counters._global_msg_idx;
                        if (voided) ++tw.counters.h1_nb_msg_noheader;
                        if (tw.args.debugflags)
                          logger().debug(util::strfmt("Host1 uid=%s flags=%s", uid.c_str(), flags.c_str()));
                        return true;
                      },
                      false, std::nullopt, 0, 0}))
    return Step::end;
  return Step::next;
}

FolderCopy::Step FolderCopy::decide(const H1Message& m, const std::string& msg_id) {
  const std::string& fp = *m.fp;
  const int64_t size = m.size;
  Tidewell& tw = tw_;
  // The decision reads the index as the reports before it leave it.
  if (reports_.holds(fp) && !reports_.drain()) return Step::end;
  const SkipVerdict verdict = skip_verdict(
      rules_, SkipFacts{size, m.idate, tw.h2_folders_of_md5.count(fp) > 0, pass_.h2_hash.count(fp) > 0},
      tw.clock.now());
  if (verdict.kind == SkipVerdict::Kind::filtered) {
    if (auto copy = pass_.h2_hash.find(fp); copy != pass_.h2_hash.end())
      note_kept(copy->second, m.flags, verdict.option);
    if (!reports_.push({[&tw, msg_id, verdict, size] {
                          tw.pr(msg_id + " skipped (" + verdict.reason + ")");
                          ++tw.counters.nb_msg_skipped;
                          if (verdict.counts_bytes)
                            tw.counters.total_bytes_skipped = util::saturating_add(tw.counters.total_bytes_skipped, size);
                          return true;
                        },
                        false, std::nullopt, 0, 0}))
      return Step::end;
    return Step::done;
  }
  // The host-2 copy this message matches. With --syncduplicates the k-th
  // host-1 message of an identity has one when host 2 held at least k of
  // them: only what host 2 lacks is copied.
  std::optional<std::string> h2_copy;
  if (verdict.kind == SkipVerdict::Kind::present) {
    h2_copy = pass_.h2_hash.at(fp);
  } else if (args_.syncduplicates) {
    const std::size_t k = ++h1_seen_[fp];
    auto held = pass_.h2_uids_of.find(fp);
    if (held != pass_.h2_uids_of.end() && k <= held->second.size()) h2_copy = held->second[k - 1];
  }
  if (h2_copy) {
    note_kept(*h2_copy, m.flags);
    ++queued_resyncs_;
    if (!reports_.push({[this, fp, size, msg_id, m, h2_uid = *h2_copy] {
                          --queued_resyncs_;
                          if (!resync_flags(msg_id, h2_uid, m)) return false;
                          ++tw_.counters.nb_msg_skipped;
                          tw_.counters.total_bytes_skipped = util::saturating_add(tw_.counters.total_bytes_skipped, size);
                          tw_.h2_folders_of_md5[fp][h2_fold_] = 1;
                          return true;
                        },
                        false, fp, 0, 0}))
      return Step::end;
    return Step::done;
  }
  if (args_.dry) {
    if (!reports_.push({[&tw, msg_id, h2_fold = h2_fold_] {
                          tw.pr(msg_id + " copying to " + h2_fold + " (not really \xe2\x80\x93 dry mode)");
                          return true;
                        },
                        false, std::nullopt, 0, 0}))
      return Step::end;
    return Step::done;
  }
  return Step::next;
}

bool FolderCopy::resync_flags(const std::string& msg_id, const std::string& h2_uid, const H1Message& m) {
  if (!args_.resyncflags || args_.dry) return true;
  auto known = h2_flags_known_.find(h2_uid);
  std::set<std::string> h2_keys = known != h2_flags_known_.end() ? known->second : flag_keys(c2_.fetch_flags(h2_uid));
  const std::vector<std::string> h2_words = without_recent({h2_keys.begin(), h2_keys.end()});
  h2_keys = {h2_words.begin(), h2_words.end()};
  // The same flags as an append into this folder would give: under
  // --delete1 without \Deleted, so a \Deleted host 2 has goes too, before
  // any expunge there could take the copy of a message host 1 keeps.
  Host2Facts sendable =
      host2_facts(msg_id, tw_.flags_for_host2(m.flags), m.odd_flags, {}, append_flags_room(h2_fold_));
  for (const std::string& line : sendable.warnings) logger().warning(line);
  const std::string& target_flags = sendable.flags;
  return flag_keys(target_flags) == h2_keys || store_on_host2(msg_id, h2_uid, target_flags);
}

bool FolderCopy::store_on_host2(const std::string& msg_id, const std::string& h2_uid, const std::string& flags) {
  FlagUpdate update = update_flags(c2_, h2_uid, flags);
  // An append's refusal closed the connection under the update: it goes
  // again once the appends are settled on a new one.
  if (update.outcome == FlagUpdate::Outcome::lost) {
    if (std::optional<AppendResult> held = appends_ ? appends_->held_by_refusal() : std::nullopt) {
      if (!recover_appends(*held)) return false;
      update = update_flags(c2_, h2_uid, flags);
    }
  }
  switch (update.outcome) {
    case FlagUpdate::Outcome::stored:
      if (!update.keywords_left_out.empty())
        logger().warning(keywords_refused(msg_id, update.keywords_left_out, update.reason));
      h2_flags_known_[h2_uid] = flag_keys(update.flags);
      break;
    case FlagUpdate::Outcome::refused:
      // Host 2 keeps its flags; the next run tries again.
      note_not_updated(h2_uid, KeptMark::Kind::refused);
      break;
    case FlagUpdate::Outcome::lost:
      // A lost connection is told, or the folder would pass for done with
      // the flags never brought across.
      h2_flags_known_.erase(h2_uid);
      note_not_updated(h2_uid, KeptMark::Kind::lost);
      tw_.errors_incr("Host2: could not add flags to msg " + h2_fold_ + "/" + h2_uid + ": connection lost (" +
                      fetch_failure(c2_) + ")");
      break;
  }
  return true;
}

FolderCopy::Step FolderCopy::fetch_body(std::size_t idx, const H1Message& m, std::optional<std::string>& raw) {
  const std::string& uid = pass_.h1_uids[idx];
  const bool was_ahead = prefetch_.ahead.has_value();
  const bool big_ahead = prefetch_.big && prefetch_.big_idx == idx;
  raw = prefetch_.take(idx, uid);
  if (was_ahead && !prefetch_.ahead && !prefetch_.asked.empty()) send_next(idx, *prefetch_.asked.rbegin());
  // The next big one is asked for once this one is in hand.
  if (big_ahead) prefetch_.send_big(next_big(idx + 1));
  if (!raw && !big_ahead && !prefetch_.asked.count(idx)) {
    BodyPrefetch::Plan plan = plan_prefetch(idx, m.size, *m.fp);
    if (plan.size() > 1) {
      prefetch_.fill(plan, next_big(idx + 1));
      raw = prefetch_.take(idx, uid);
      send_next(idx, *prefetch_.asked.rbegin());
    } else if (m.size > BodyPrefetch::MAX_ONE) {
      // Too big for a batch: the next batch goes right behind its fetch.
      prefetch_.send_big(std::make_pair(idx, uid));
      send_next(idx, prefetch_.asked.empty() ? idx : std::max(idx, *prefetch_.asked.rbegin()));
      raw = prefetch_.take(idx, uid);
    }
  }
  // Left out of the answer, or its fetch lost: fetched on its own.
  if (!raw) raw = c1_.fetch_message(uid);
  if (args_.debugcontent && raw && !raw->empty()) {
    std::string preview = util::utf8_replace_invalid(std::string_view(*raw).substr(0, 200));
    if (!reports_.push({[uid, preview] {
                          logger().debug(util::strfmt("Host1 uid=%s content preview: %s", uid.c_str(),
                                                      preview.c_str()));
                          return true;
                        },
                        false, std::nullopt, 0, 0}))
      return Step::end;
  }
  if (raw) return Step::next;
  Tidewell& tw = tw_;
  if (!reports_.push({[&tw, h1_fold = h1_fold_, uid, why = fetch_failure(c1_)] {
                        tw.errors_incr("- msg " + h1_fold + "/" + uid + " could not be fetched: " + why);
                        return true;
                      },
                      false, std::nullopt, 1, 0}))
    return Step::end;
  return Step::done;
}

// --- bodies fetched ahead

void FolderCopy::plan_more(std::size_t from, BodyPrefetch::Plan& plan, std::set<std::string>& fps, int64_t bytes) {
  // Messages of the current facts batch from `from` on that look bound for
  // copying, within the prefetch limits; `plan`, `fps` and `bytes` hold what
  // is planned already.
  std::set<std::string> planned;
  for (const auto& p : plan) planned.insert(p.second);
  const std::vector<std::string>& h1_uids = pass_.h1_uids;
  for (std::size_t j = from; j < batch_end_ && plan.size() < BodyPrefetch::MAX_MSGS; ++j) {
    if (given(args_.exitwhenover) && tw_.counters.total_bytes_transferred + bytes >= *args_.exitwhenover) break;
    auto it = batch_.find(h1_uids[j]);
    if (it == batch_.end() || !complete(it->second)) continue;
    const int64_t size = *it->second.size;
    if (!uid_number(h1_uids[j]) || planned.count(h1_uids[j]) || size > BodyPrefetch::MAX_ONE ||
        bytes + size > BodyPrefetch::MAX_BYTES)
      continue;
    std::optional<std::string> fp;
    if (!looks_copied(it->second, fps, fp)) continue;
    if (fp) fps.insert(std::move(*fp));
    planned.insert(h1_uids[j]);
    plan.emplace_back(j, h1_uids[j]);
    bytes += size;
  }
}

bool FolderCopy::looks_copied(const MessageFacts& f, const std::set<std::string>& fps,
                              std::optional<std::string>& fp) {
  HeaderFieldMap hdrs = ImapConnection::_parse_headers(Tidewell::_fold_8bit(*f.header));
  SkipFacts facts{*f.size, *f.idate, false, false};
  // A message without identity fields needs a fetch to be told apart: taken as to be copied.
  fp.reset();
  if (!Tidewell::_without_identity(hdrs, pass_.use_hdrs)) {
    fp = tw_.message_fingerprint(hdrs, *f.size);
    facts.cross_duplicate = tw_.h2_folders_of_md5.count(*fp) > 0;
    facts.on_host2 = pass_.h2_hash.count(*fp) || fps.count(*fp);
  }
  return skip_verdict(rules_, facts, tw_.clock.now()).kind == SkipVerdict::Kind::copy;
}

BodyPrefetch::Big FolderCopy::next_big(std::size_t from) {
  if (prefetch_.big || args_.dry) return std::nullopt;
  for (std::size_t j = from; j < batch_end_; ++j) {
    auto it = batch_.find(pass_.h1_uids[j]);
    if (it == batch_.end() || !complete(it->second) || *it->second.size <= BodyPrefetch::MAX_ONE) continue;
    // The size is the server's word: any number up to INT64_MAX.
    if (given(args_.exitwhenover) &&
        util::saturating_add(tw_.counters.total_bytes_transferred, *it->second.size) >= *args_.exitwhenover)
      return std::nullopt;
    std::optional<std::string> fp;
    if (uid_number(pass_.h1_uids[j]) && looks_copied(it->second, {}, fp)) return std::make_pair(j, pass_.h1_uids[j]);
  }
  return std::nullopt;
}

BodyPrefetch::Plan FolderCopy::plan_prefetch(std::size_t idx, int64_t first_size, const std::string& first_fp) {
  // Message `idx`, about to be copied, and the following ones.
  BodyPrefetch::Plan plan;
  if (first_size > BodyPrefetch::MAX_ONE || !uid_number(pass_.h1_uids[idx])) return plan;
  std::set<std::string> fps{first_fp};
  plan.emplace_back(idx, pass_.h1_uids[idx]);
  plan_more(idx + 1, plan, fps, first_size);
  return plan;
}

void FolderCopy::send_next(std::size_t idx, std::size_t after) {
  // After a batch has landed, the next one is asked for at once, so that
  // host 1 sends it while the copies of this one go out to host 2.
  if (prefetch_.ahead || args_.dry) return;
  BodyPrefetch::Plan plan;
  std::set<std::string> fps;
  plan_more(after + 1, plan, fps, 0);
  prefetch_.send(plan, next_big(idx + 1));
}

// --- the end

void FolderCopy::end_deletions() {
  h1_live_.stop();
  pass_.h1_identities_known = !pass_.h1_read_failed;
  tw_._end_folder_deletions(h1_fold_, h2_fold_, pass_);
}

}  // namespace tidewell
