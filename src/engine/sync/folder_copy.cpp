// The copy of one folder pair: both searches, the host-2 index, the filters,
// the flag resync, the append with its copy line, and the hand-over to the
// closing deletions.
#include "engine/sync/folder_copy.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "engine/imap/append_args.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/keyword_fallback.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/run/constants.hpp"
#include "engine/run/digest.hpp"
#include "engine/run/logging.hpp"
#include "engine/run/text.hpp"
#include "engine/run/unicode_space.hpp"
#include "engine/sync/host2_flags.hpp"
#include "util/numbers.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// Messages whose facts one fetch asks for; keeps each answer small and
// the host-1 flags close to the moment the message is copied.
constexpr std::size_t INDEX_BATCH = 500;
constexpr std::size_t COPY_BATCH = 500;
// Appends in flight at most, by count and by bytes.
constexpr std::size_t APPEND_WINDOW_MSGS = 128;
constexpr int64_t APPEND_WINDOW_BYTES = int64_t{32} << 20;

// The flags of a flag string as a server tells them apart: the order, a
// repetition and the letter case of a flag make no difference.
std::set<std::string> flag_keys(const std::string& flags) {
  std::set<std::string> out;
  for (const std::string& word : split_unicode_space(flags)) out.insert(flag_key(word));
  return out;
}

// The UIDs of `uids` from `from` on, at most `count` of them.
std::vector<std::string> slice(const std::vector<std::string>& uids, std::size_t from, std::size_t count) {
  const std::size_t end = std::min(from + count, uids.size());
  return std::vector<std::string>(uids.begin() + static_cast<std::ptrdiff_t>(from),
                                  uids.begin() + static_cast<std::ptrdiff_t>(end));
}

// All facts the loop needs of a message came in the batch answer.
bool complete(const MessageFacts& f) { return f.size && f.header && f.flags && f.idate; }

// The facts of `uid` in a batch answer when they give its identity; null
// when it must be read alone.
const MessageFacts* identity_facts(const std::optional<FactsByUid>& facts, const std::string& uid) {
  if (!facts) return nullptr;
  auto it = facts->find(uid);
  return it != facts->end() && it->second.size && it->second.header ? &it->second : nullptr;
}

}  // namespace

std::string fetch_failure(const MailStore& conn) {
  return conn.last_error.empty() ? std::string("no usable answer") : conn.last_error;
}

std::string search_of(const SyncOptions& args, const std::optional<std::string>& own) {
  return given(own) ? *own : given(args.search) ? *args.search : "ALL";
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
  if (args_.delete1) pass_.h1_msgs_to_delete.push_back(sent.uid);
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
