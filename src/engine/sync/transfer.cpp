// The copy of one folder pair: the host-2 index, the filters, the flag
// resync, the append with its copy line, and the hand-over to the closing
// deletions.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <strings.h>
#include <utility>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/append_queue.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/message_batches.hpp"
#include "engine/imap/parse.hpp"
#include "engine/sync/skip_rules.hpp"
#include "engine/sync/folder_start.hpp"
#include "engine/sync/tidewell.hpp"
#include "engine/run/digest.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// Messages whose facts one UID FETCH asks for; keeps each answer small and
// the host-1 flags close to the moment the message is copied.
constexpr std::size_t INDEX_BATCH = 500;
constexpr std::size_t COPY_BATCH = 500;
// Appends in flight at most, by count and by bytes.
constexpr std::size_t APPEND_WINDOW_MSGS = 128;
constexpr int64_t APPEND_WINDOW_BYTES = int64_t{32} << 20;

std::set<std::string> flag_words(const std::string& flags) {
  std::set<std::string> out;
  for (std::string_view word : util::split_ascii_space(flags)) out.emplace(word);
  return out;
}

// True when no identity field has a value that says anything.
bool without_identity(const HeaderFieldMap& hdrs, const std::vector<std::string>& use_hdrs) {
  for (const auto& name : use_hdrs) {
    auto it = hdrs.find(util::ascii_upper(name));
    if (it == hdrs.end()) continue;
    for (const auto& v : it->second)
      if (!util::trim_ascii(v).empty()) return false;
  }
  return true;
}

// Bodies of host-1 messages fetched ahead with one UID FETCH, so that a run
// of small messages to copy costs one round trip instead of one each. Keyed
// by loop index and checked against the UID when taken; lives for one folder
// pass only.
constexpr std::size_t PREFETCH_MAX_MSGS = 64;
constexpr int64_t PREFETCH_MAX_BYTES = int64_t{8} << 20;
constexpr int64_t PREFETCH_MAX_ONE = int64_t{1} << 20;

struct BodyPrefetch {
  using Plan = std::vector<std::pair<std::size_t, std::string>>;  // loop index, UID

  explicit BodyPrefetch(ImapConnection& c) : conn(c) {}
  BodyPrefetch(const BodyPrefetch&) = delete;
  BodyPrefetch& operator=(const BodyPrefetch&) = delete;
  // An answer still on its way is read, not left to the next folder.
  ~BodyPrefetch() {
    if (ahead) collect_bodies(conn, *ahead);
  }

  ImapConnection& conn;
  std::map<std::size_t, std::pair<std::string, std::string>> bodies;  // index -> UID, body
  std::set<std::size_t> asked;                                         // indexes of the last batch
  // The fetch sent ahead for the batch after this one, and its plan.
  std::optional<BodyFetch> ahead;
  Plan ahead_plan;

  // Bodies the loop has gone past are of no more use.
  void drop_before(std::size_t idx) { bodies.erase(bodies.begin(), bodies.lower_bound(idx)); }

  // The body fetched ahead for message `idx`, handed out once. The fetch
  // sent ahead is read when the loop reaches its first message.
  std::optional<std::string> take(std::size_t idx, const std::string& uid) {
    if (ahead && ahead_plan.front().first <= idx) land();
    auto it = bodies.find(idx);
    if (it == bodies.end()) return std::nullopt;
    std::optional<std::string> body;
    if (it->second.first == uid) body = std::move(it->second.second);
    bodies.erase(it);
    return body;
  }

  // One UID FETCH for the bodies of `plan` (plain-number UIDs only); what
  // the answer lacks is left to the single fetch.
  void fill(const Plan& plan) {
    if (ahead) land();
    send(plan);
    land();
  }

  // Sends the fetch for `plan` now; its answer is read when the loop gets there.
  void send(const Plan& plan) {
    std::vector<std::string> uids;
    for (const auto& p : plan) uids.push_back(p.second);
    ahead = send_body_fetch(conn, uids);
    ahead_plan = plan;
  }

  void land() {
    std::map<unsigned long long, std::string> got = collect_bodies(conn, *ahead);
    ahead.reset();
    bodies.clear();
    asked.clear();
    for (const auto& [idx, uid] : ahead_plan) {
      asked.insert(idx);
      auto it = got.find(*uid_number(uid));
      if (it == got.end()) continue;
      bodies.emplace(idx, std::make_pair(uid, std::move(it->second)));
      got.erase(it);
    }
    ahead_plan.clear();
  }
};

// The first batch of host-1 facts, sent before host 2's index is read so
// that both servers answer in the same round trip.
struct FactsAhead {
  explicit FactsAhead(ImapConnection& c) : conn(c) {}
  FactsAhead(const FactsAhead&) = delete;
  FactsAhead& operator=(const FactsAhead&) = delete;
  // An answer still on its way is read, not left to the next command.
  ~FactsAhead() {
    if (sent) collect_facts(conn, *sent);
  }

  ImapConnection& conn;
  std::optional<FactsFetch> sent;
  // Or the facts themselves, when they came with the SELECT.
  std::optional<std::map<std::string, MessageFacts>> ready;

  std::optional<std::map<std::string, MessageFacts>> take() {
    std::optional<std::map<std::string, MessageFacts>> facts = collect_facts(conn, *sent);
    sent.reset();
    return facts;
  }
};

// Why the last read of `conn` failed, for the error line.
std::string fetch_failure(const ImapConnection& conn) {
  return conn.last_error.empty() ? std::string("no usable answer") : conn.last_error;
}

// What the message loop needs of one host-1 message.
struct H1Message {
  std::optional<std::string> fp;  // nullopt: a read failed
  bool voided = false;
  int64_t size = 0;
  std::string flags;
  std::string idate;
};

}  // namespace

// A message without identity fields would share one fingerprint with every
// other such message; its whole header block tells them apart (and its
// size, where sizes are part of every identity).
static std::optional<std::string> identity_from(const Tidewell& tw, ImapConnection& conn, const std::string& uid,
                                                const std::vector<std::string>& use_hdrs, const HeaderFieldMap& hdrs,
                                                int64_t size, bool* voided) {
  if (voided) *voided = false;
  if (!without_identity(hdrs, use_hdrs)) return tw.message_fingerprint(hdrs, size);
  std::optional<std::string> block = conn.fetch_header_block(uid);
  if (!block) return std::nullopt;
  if (voided) *voided = true;
  std::string key = "void:" + md5_hex(Tidewell::_fold_8bit(*block));
  if (!tw.args.skipsize) key += ":" + std::to_string(size);
  return key;
}

std::optional<std::string> Tidewell::_message_identity(ImapConnection& conn, const std::string& uid,
                                                       const std::vector<std::string>& use_hdrs, int64_t* size,
                                                       bool* voided) {
  // The connection's own fetches give 0 or nothing for a failure: both
  // facts come from one answer that holds them.
  std::optional<MessageFacts> f = fetch_facts_one(conn, uid, FactItems{&use_hdrs, true, false});
  if (!f) return std::nullopt;
  if (size) *size = *f->size;
  HeaderFieldMap hdrs = ImapConnection::_parse_headers(_fold_8bit(*f->header));
  return identity_from(*this, conn, uid, use_hdrs, hdrs, *f->size, voided);
}

void Tidewell::_sync_folder(const std::string& h1_fold, const std::string& h2_fold, FolderStart* start) {
  ImapConnection& c1 = *conn1;
  ImapConnection& c2 = *conn2;

  const std::string search1 = given(args.search1) ? *args.search1 : given(args.search) ? *args.search : "ALL";
  const std::string search2 = given(args.search2) ? *args.search2 : given(args.search) ? *args.search : "ALL";

  FolderPass pass;
  pass.use_hdrs = identity_fields();
  const std::vector<std::string>& use_hdrs = pass.use_hdrs;

  // Both searches go out together; each answer is read in the order the
  // lines about it are printed.
  // Answers that came with the SELECTs are taken as they are.
  const bool pre = start != nullptr;
  const Reply* pre1 = pre ? &start->search1 : nullptr;
  const Reply* pre2 = pre ? &start->search2 : nullptr;
  ImapConnection::SentSearch h1_search, h2_search;
  if (!pre) {
    h1_search = c1.search_send(search1);
    if (h1_search.tag) h2_search = c2.search_send(search2);
  }
  std::optional<std::vector<std::string>> h1_found = pre ? c1.search_result(*pre1) : c1.search_collect(h1_search);
  if (!h1_found) {
    if (!pre) c2.search_drop(h2_search);
    // An empty answer here would look like an empty folder to the deletions.
    errors_incr("Host1: messages of folder [" + h1_fold + "] could not be fetched (search failed: " + c1.last_error +
                ")");
    return;
  }
  pass.h1_uids = std::move(*h1_found);
  const std::vector<std::string>& h1_uids = pass.h1_uids;

  std::optional<std::vector<std::string>> h2_found = pre ? c2.search_result(*pre2) : c2.search_collect(h2_search);
  pr("Host1: folder [" + h1_fold + "] considering " + std::to_string(h1_uids.size()) + " messages");
  if (!h2_found) {
    // Without the host-2 index every message would be appended again.
    errors_incr("Host2: messages of folder [" + h2_fold + "] could not be searched: " + c2.last_error +
                "; folder not copied in this run");
    return;
  }
  const std::vector<std::string>& h2_uids = *h2_found;
  pr("Host2: folder [" + h2_fold + "] considering " + std::to_string(h2_uids.size()) + " messages");
  if (args.debugfolders)
    logger().debug(util::strfmt("Host1 folder [%s] -> Host2 folder [%s]", h1_fold.c_str(), h2_fold.c_str()));

  if (args.skipemptyfolders && h1_uids.empty()) {
    pr("Host1: skipping empty folder [" + h1_fold + "]");
    return;
  }

  auto& h2_hash = pass.h2_hash;
  auto remember = [&pass](const std::string& fp, const std::string& uid) {
    auto [it, inserted] = pass.h2_hash.insert_or_assign(fp, uid);
    (void)it;
    if (inserted) pass.h2_hash_order.push_back(fp);
  };
  // Host-2 flags seen while indexing, so that a flag resync needs no fetch.
  std::map<std::string, std::string> h2_flags_known;

  const FactItems fact_want{&use_hdrs, true, true};
  // Facts that came with the SELECT; an answer that failed is asked again.
  auto facts_given = [&](ImapConnection& conn, std::optional<Reply>& given, const std::vector<std::string>& chunk) {
    std::optional<std::map<std::string, MessageFacts>> facts;
    if (given) facts = facts_from_reply(conn, std::move(*given), chunk, fact_want);
    given.reset();
    return facts;
  };
  FactsAhead h1_first(c1);
  if (!h1_uids.empty()) {
    std::vector<std::string> chunk(h1_uids.begin(),
                                   h1_uids.begin() + static_cast<std::ptrdiff_t>(std::min(COPY_BATCH, h1_uids.size())));
    if (start) h1_first.ready = facts_given(c1, start->facts1, chunk);
    // Sent ahead only over one batch of host 2's index: an answer left
    // unread for long makes a server give up on the connection.
    if (!h1_first.ready && h2_uids.size() <= INDEX_BATCH) {
      h1_first.sent = send_facts_fetch(c1, chunk, fact_want);
      // Not sent: asked again in the loop, as any batch is.
      if (!h1_first.sent->tag) h1_first.sent.reset();
    }
  }

  // Host-2 index.
  std::size_t h2_unread = 0;
  for (std::size_t from = 0; from < h2_uids.size(); from += INDEX_BATCH) {
    std::vector<std::string> chunk(h2_uids.begin() + static_cast<std::ptrdiff_t>(from),
                                   h2_uids.begin() + static_cast<std::ptrdiff_t>(std::min(from + INDEX_BATCH, h2_uids.size())));
    std::optional<std::map<std::string, MessageFacts>> facts;
    if (start && from == 0) facts = facts_given(c2, start->facts2, chunk);
    if (!facts) facts = fetch_facts(c2, chunk, fact_want);
    for (const std::string& uid : chunk) {
      std::optional<std::string> fp;
      bool voided = false;
      const MessageFacts* f = nullptr;
      if (facts) {
        auto it = facts->find(uid);
        if (it != facts->end() && it->second.size && it->second.header) f = &it->second;
      }
      if (f) {
        HeaderFieldMap hdrs = ImapConnection::_parse_headers(Tidewell::_fold_8bit(*f->header));
        fp = identity_from(*this, c2, uid, use_hdrs, hdrs, *f->size, &voided);
        if (fp && f->flags) h2_flags_known[uid] = *f->flags;
      } else {
        fp = _message_identity(c2, uid, use_hdrs, nullptr, &voided);
      }
      if (!fp) {
        // Unknown identity: never a duplicate to delete, never a match.
        logger().warning("Host2: msg " + h2_fold + "/" + uid + " could not be read; left out of the index");
        ++h2_unread;
        continue;
      }
      if (voided) ++counters.h2_nb_msg_noheader;
      if (h2_hash.count(*fp) && args.delete2duplicates && !args.dry && !voided && !_merged_h2_folders.count(h2_fold)) {
        pr("Host2: deleting duplicate msg " + h2_fold + "/" + uid);
        c2.delete_message(uid);
        continue;
      }
      remember(*fp, uid);
      pass.h2_uids_of[*fp].push_back(uid);
    }
  }
  if (!c2.usable()) {
    // An index with holes would have its missing messages appended again.
    errors_incr("Host2: connection lost while folder [" + h2_fold + "] was read (" + c2.last_error +
                "); folder not copied in this run");
    return;
  }
  if (h2_unread > 0) {
    // Any host-1 message could be the copy of one that could not be read.
    errors_incr("Host2: " + std::to_string(h2_unread) + " of " + std::to_string(h2_uids.size()) +
                " messages of folder [" + h2_fold + "] could not be read; folder not copied in this run");
    return;
  }

  // A side whose connection went away is opened again with its folder
  // selected; failing that, one line ends the folder instead of a failure
  // for every message left.
  auto sides_usable = [&](std::size_t idx) {
    const std::pair<ImapConnection*, const std::string*> sides[] = {{&c1, &h1_fold}, {&c2, &h2_fold}};
    for (auto [conn, fold] : sides) {
      if (conn->usable()) continue;
      const std::string why = conn->last_error.empty() ? std::string("connection closed") : conn->last_error;
      if (_reopen_lost(*conn, conn->side_number()) && conn->select_folder(*fold)) continue;
      errors_incr(conn->side + ": connection lost (" + why + ") and not opened again; folder [" + h1_fold +
                  "] ended with " + std::to_string(h1_uids.size() - idx) + " messages not copied");
      return false;
    }
    return true;
  };

  // Host-1 messages met so far per fingerprint (--syncduplicates).
  std::map<std::string, std::size_t> h1_seen;

  // Message loop.
  std::map<std::string, MessageFacts> batch;
  std::size_t batch_end = 0;
  BodyPrefetch prefetch(c1);
  const SkipRules rules = SkipRules::from(args);
  // Messages of the current facts batch from `from` on that look bound for
  // copying, within the prefetch limits; `plan`, `fps` and `bytes` hold what
  // is planned already.
  auto plan_more = [&](std::size_t from, BodyPrefetch::Plan& plan, std::set<std::string>& fps, int64_t bytes) {
    std::set<unsigned long long> numbers;
    for (const auto& p : plan) numbers.insert(*uid_number(p.second));
    for (std::size_t j = from; j < batch_end && plan.size() < PREFETCH_MAX_MSGS; ++j) {
      if (given(args.exitwhenover) && counters.total_bytes_transferred + bytes >= *args.exitwhenover) break;
      auto it = batch.find(h1_uids[j]);
      if (it == batch.end()) continue;
      const MessageFacts& f = it->second;
      if (!f.size || !f.header || !f.flags || !f.idate) continue;
      const int64_t size = *f.size;
      auto number = uid_number(h1_uids[j]);
      if (!number || numbers.count(*number) || size > PREFETCH_MAX_ONE || bytes + size > PREFETCH_MAX_BYTES) continue;
      HeaderFieldMap hdrs = ImapConnection::_parse_headers(Tidewell::_fold_8bit(*f.header));
      SkipFacts facts{size, *f.idate, false, false};
      // A message without identity fields needs a fetch to be told apart: taken as to be copied.
      std::optional<std::string> fp;
      if (!without_identity(hdrs, use_hdrs)) {
        fp = message_fingerprint(hdrs, size);
        facts.cross_duplicate = h2_folders_of_md5.count(*fp) > 0;
        facts.on_host2 = h2_hash.count(*fp) || fps.count(*fp);
      }
      if (skip_verdict(rules, facts, clock.now()).kind != SkipVerdict::Kind::copy) continue;
      if (fp) fps.insert(std::move(*fp));
      numbers.insert(*number);
      plan.emplace_back(j, h1_uids[j]);
      bytes += size;
    }
  };
  // Message `idx`, about to be copied, and the following ones.
  auto plan_prefetch = [&](std::size_t idx, int64_t first_size, const std::string& first_fp) {
    BodyPrefetch::Plan plan;
    if (first_size > PREFETCH_MAX_ONE || !uid_number(h1_uids[idx])) return plan;
    std::set<std::string> fps{first_fp};
    plan.emplace_back(idx, h1_uids[idx]);
    plan_more(idx + 1, plan, fps, first_size);
    return plan;
  };
  // After a batch has landed, the next one is asked for at once, so that
  // host 1 sends it while the copies of this one go out to host 2.
  auto send_next = [&](std::size_t after) {
    if (prefetch.ahead || args.dry) return;
    BodyPrefetch::Plan plan;
    std::set<std::string> fps;
    plan_more(after + 1, plan, fps, 0);
    if (plan.size() > 1) prefetch.send(plan);
  };
  // What each message prints and counts runs in message order from `reports`,
  // so the appends of several messages can be in flight while later ones
  // are read: a copy's report waits for its append's answer. Whatever is
  // sent early is sent only when the one-at-a-time order would have sent it
  // too: not past the error limit or the byte limit, and not for a message
  // whose identity a waiting report may still enter into the index.
  AppendQueue appends(c2, h2_fold);
  struct Report {
    std::function<bool()> run;  // false: the folder pass ends here
    bool waits = false;         // waits for an append's answer
    std::optional<std::string> fp;
    int64_t errors = 0;  // errors it may count
    int64_t bytes = 0;   // bytes it may add to the copied bytes
  };
  std::deque<Report> reports;
  std::multiset<std::string> queued_fps;
  int64_t queued_errors = 0, queued_bytes = 0;
  auto run_front = [&]() -> bool {
    Report r = std::move(reports.front());
    reports.pop_front();
    if (r.fp) queued_fps.erase(queued_fps.find(*r.fp));
    queued_errors -= r.errors;
    queued_bytes -= r.bytes;
    return r.run();
  };
  // Runs every report; false when one ended the pass.
  auto drain = [&]() -> bool {
    while (!reports.empty())
      if (!run_front()) {
        reports.clear();
        return false;
      }
    return true;
  };
  // Queues a report; those that wait for nothing run as soon as they are first.
  auto report = [&](Report r) -> bool {
    if (r.fp) queued_fps.insert(*r.fp);
    queued_errors += r.errors;
    queued_bytes += r.bytes;
    reports.push_back(std::move(r));
    while (!reports.empty() && !reports.front().waits)
      if (!run_front()) {
        reports.clear();
        return false;
      }
    return true;
  };
  // Throttling paces each copy against the run's rates: one at a time.
  const bool one_at_a_time = (args.maxmessagespersecond && *args.maxmessagespersecond != 0) ||
                             (args.maxbytespersecond && *args.maxbytespersecond != 0);
  // These transformations print and count what they drop, in message order.
  const bool transform_reports = (args.skipmess && !args.skipmess->empty()) ||
                                 (args.pipemess && !args.pipemess->empty());

  try {
  for (std::size_t idx = 0; idx < h1_uids.size(); ++idx) {
    const std::string& uid = h1_uids[idx];
    prefetch.drop_before(idx);
    if (_abort_requested) {
      // Appends under way are finished and reported first.
      drain();
      return;
    }
    // A lost connection's answer never comes.
    if (!c1.usable()) h1_first.sent.reset();
    if (!c1.usable() || !c2.usable()) {
      // What was sent before the loss is told first; a reopened connection
      // starts with nothing in flight.
      if (!drain() || !sides_usable(idx)) return;
    }

    if (idx >= batch_end) {
      batch_end = std::min(idx + COPY_BATCH, h1_uids.size());
      std::vector<std::string> chunk(h1_uids.begin() + static_cast<std::ptrdiff_t>(idx),
                                     h1_uids.begin() + static_cast<std::ptrdiff_t>(batch_end));
      std::optional<std::map<std::string, MessageFacts>> facts;
      if (h1_first.ready) facts = std::exchange(h1_first.ready, std::nullopt);
      else if (h1_first.sent) facts = h1_first.take();
      else facts = fetch_facts(c1, chunk, fact_want);
      if (!facts && !c1.usable()) {
        // Lost while the batch was read: asked again on the connection opened anew.
        if (!drain() || !sides_usable(idx)) return;
        facts = fetch_facts(c1, chunk, fact_want);
      }
      batch = facts ? std::move(*facts) : std::map<std::string, MessageFacts>();
    }

    H1Message m;
    c1.last_error.clear();
    auto it = batch.find(uid);
    if (it != batch.end() && it->second.size && it->second.header && it->second.flags && it->second.idate) {
      const MessageFacts& f = it->second;
      HeaderFieldMap hdrs = ImapConnection::_parse_headers(Tidewell::_fold_8bit(*f.header));
      m.size = *f.size;
      m.fp = identity_from(*this, c1, uid, use_hdrs, hdrs, m.size, &m.voided);
      m.flags = *f.flags;
      m.idate = *f.idate;
    } else {
      m.fp = _message_identity(c1, uid, use_hdrs, &m.size, &m.voided);
      if (m.fp) {
        // Flags that could not be read must not clear the host-2 flags or go missing on the copy.
        if (std::optional<MessageFacts> f = fetch_facts_one(c1, uid, FactItems{nullptr, false, true})) {
          m.flags = *f->flags;
          m.idate = *f->idate;
        } else {
          m.fp.reset();
        }
      }
    }
    if (!m.fp) {
      pass.h1_read_failed = true;
      if (!report({[this, h1_fold, uid, why = fetch_failure(c1)] {
                     ++counters._global_msg_idx;
                     errors_incr("- msg " + h1_fold + "/" + uid + " could not be fetched: " + why);
                     return true;
                   },
                   false, std::nullopt, 1, 0}))
        return;
      continue;
    }
    const std::string fp = *m.fp;
    pass.h1_identities.insert(fp);
    const int64_t size = m.size;
    const std::string msg_id = "msg " + h1_fold + "/" + uid;
    if (!report({[this, voided = m.voided, uid, flags = m.flags] {
                   ++counters._global_msg_idx;
                   if (voided) ++counters.h1_nb_msg_noheader;
                   if (args.debugflags)
                     logger().debug(util::strfmt("Host1 uid=%s flags=%s", uid.c_str(), flags.c_str()));
                   return true;
                 },
                 false, std::nullopt, 0, 0}))
      return;

    // The decision reads the index as the reports before it leave it.
    if (queued_fps.count(fp) && !drain()) return;
    const SkipVerdict verdict =
        skip_verdict(rules, SkipFacts{size, m.idate, h2_folders_of_md5.count(fp) > 0, h2_hash.count(fp) > 0},
                     clock.now());
    if (verdict.kind == SkipVerdict::Kind::filtered) {
      if (!report({[this, msg_id, verdict, size] {
                     pr(msg_id + " skipped (" + verdict.reason + ")");
                     ++counters.nb_msg_skipped;
                     if (verdict.counts_bytes) counters.total_bytes_skipped += size;
                     return true;
                   },
                   false, std::nullopt, 0, 0}))
        return;
      continue;
    }
    // The host-2 copy this message matches. With --syncduplicates the k-th
    // host-1 message of an identity has one when host 2 held at least k of
    // them: only what host 2 lacks is copied.
    std::optional<std::string> h2_copy;
    if (verdict.kind == SkipVerdict::Kind::present) {
      h2_copy = h2_hash.at(fp);
    } else if (args.syncduplicates) {
      const std::size_t k = ++h1_seen[fp];
      auto held = pass.h2_uids_of.find(fp);
      if (held != pass.h2_uids_of.end() && k <= held->second.size()) h2_copy = held->second[k - 1];
    }
    if (h2_copy) {
      if (!report({[this, &c2, &h2_flags_known, &h2_fold, fp, size, flags = m.flags, h2_uid = *h2_copy] {
                     if (args.resyncflags && !args.dry) {
                       std::string target_flags = flags_for_host2(flags);
                       auto known = h2_flags_known.find(h2_uid);
                       std::string h2_flags = known != h2_flags_known.end() ? known->second : c2.fetch_flags(h2_uid);
                       // \Recent belongs to the server's sessions; no store can set or clear it.
                       std::set<std::string> h2_words = flag_words(h2_flags);
                       std::erase_if(h2_words,
                                     [](const std::string& w) { return strcasecmp(w.c_str(), "\\Recent") == 0; });
                       if (flag_words(target_flags) != h2_words) {
                         c2.store_flags(h2_uid, target_flags);
                         h2_flags_known[h2_uid] = target_flags;
                       }
                     }
                     ++counters.nb_msg_skipped;
                     counters.total_bytes_skipped += size;
                     h2_folders_of_md5[fp][h2_fold] = 1;
                     return true;
                   },
                   false, fp, 0, 0}))
        return;
      continue;
    }

    if (args.dry) {
      if (!report({[this, msg_id, h2_fold] {
                     pr(msg_id + " copying to " + h2_fold + " (not really \xe2\x80\x93 dry mode)");
                     return true;
                   },
                   false, std::nullopt, 0, 0}))
        return;
      continue;
    }

    // An append goes out early only when the messages before it cannot end
    // the run or the pass.
    const bool may_end = counters.nb_errors + queued_errors >= errors_max ||
                         (given(args.exitwhenover) && counters.total_bytes_transferred + queued_bytes >= *args.exitwhenover);
    if (may_end && !drain()) return;

    const double msg_start = clock.now();
    const bool was_ahead = prefetch.ahead.has_value();
    std::optional<std::string> raw = prefetch.take(idx, uid);
    if (was_ahead && !prefetch.ahead && !prefetch.asked.empty()) send_next(*prefetch.asked.rbegin());
    if (!raw && !prefetch.asked.count(idx)) {
      auto plan = plan_prefetch(idx, size, fp);
      if (plan.size() > 1) {
        prefetch.fill(plan);
        raw = prefetch.take(idx, uid);
        send_next(*prefetch.asked.rbegin());
      }
    }
    // Left out of the batch answer, or too big for it: fetched on its own.
    if (!raw) raw = c1.fetch_message(uid);
    if (args.debugcontent && raw && !raw->empty()) {
      std::string preview = util::utf8_replace_invalid(std::string_view(*raw).substr(0, 200));
      if (!report({[uid, preview] {
                     logger().debug(
                         util::strfmt("Host1 uid=%s content preview: %s", uid.c_str(), preview.c_str()));
                     return true;
                   },
                   false, std::nullopt, 0, 0}))
        return;
    }
    if (!raw) {
      if (!report({[this, h1_fold, uid, why = fetch_failure(c1)] {
                     errors_incr("- msg " + h1_fold + "/" + uid + " could not be fetched: " + why);
                     return true;
                   },
                   false, std::nullopt, 1, 0}))
        return;
      continue;
    }
    if (transform_reports && !drain()) return;
    std::optional<std::string> message = _transform_message(std::move(*raw), uid, h1_fold);
    raw.reset();
    if (!message) continue;
    if (args.truncmess && *args.truncmess > 0 && message->size() > static_cast<std::size_t>(*args.truncmess))
      message->resize(static_cast<std::size_t>(*args.truncmess));
    const std::string target_flags = flags_for_host2(m.flags);
    const std::string target_idate = args.syncinternaldates ? m.idate : std::string();
    const int64_t real_size = static_cast<int64_t>(message->size());
    const std::size_t ticket = appends.add(std::move(*message), target_flags, target_idate);
    message.reset();

    auto copied = [this, &appends, &c1, &pass, &h2_flags_known, &remember, &h2_fold, ticket, msg_id, uid, fp,
                   real_size, target_flags, msg_start] {
      AppendResult appended = appends.take(ticket);
      if (!appended.ok()) {
        HeaderFieldMap meta = c1.fetch_headers(uid, {"From", "Subject", "Date"});
        auto first = [&meta](const char* key) {
          auto f = meta.find(key);
          return f == meta.end() || f->second.empty() ? std::string() : std::string(util::trim_ascii(f->second.front()));
        };
        // This block bypasses the logger: its texts of the servers and of the
        // message are escaped here, as the logger escapes every record.
        FAILEDMESSAGES() += escape_controls(msg_id + " {" + std::to_string(real_size) + "} to " + h2_fold +
                                            " (From: " + first("FROM") + "; Subject: " + first("SUBJECT") +
                                            "; Date: " + first("DATE") + ")") +
                            "\r\n" + escape_controls(appended.reason) + "\r\n";
        errors_incr("could not append " + msg_id + " (" + bytes_display_dec(static_cast<double>(real_size)) +
                    ") to " + h2_fold + ": " + appended.reason);
        return true;
      }

      const std::string& new_uid = *appended.uid;
      counters.total_bytes_transferred += real_size;
      ++counters.nb_msg_transferred;
      remember(fp, new_uid);
      if (new_uid != "OK") h2_flags_known[new_uid] = target_flags;
      h2_folders_of_md5[fp][h2_fold] = 1;

      const double now = clock.now();
      const double elapsed = std::max(now - begin_transfer_time, 1e-9);
      const double msg_duration = now - msg_start;
      const double kib = static_cast<double>(counters.total_bytes_transferred) / 1024.0;
      pr(msg_id + " {" + std::to_string(real_size) + "}\t to " + h2_fold + "/" + new_uid + "\t " +
         util::strfmt("%.2f", static_cast<double>(counters.nb_msg_transferred) / elapsed) + " msgs/s  " +
         util::strfmt("%.3f", kib / elapsed) + " KiB/s  " + util::strfmt("%.3f", kib) + " KiB copied  " +
         eta(msg_duration));
      _sleep_if_needed();
      if (args.delete1) pass.h1_msgs_to_delete.push_back(uid);
      if (given(args.exitwhenover) && counters.total_bytes_transferred >= *args.exitwhenover) {
        errors_incr("Maximum bytes transferred reached, " + std::to_string(counters.total_bytes_transferred) +
                    " >= " + std::to_string(*args.exitwhenover) + ", ending sync");
        _abort_requested = true;
        return false;
      }
      return true;
    };
    if (!report({std::move(copied), true, fp, 1, real_size})) return;
    // The window of appends in flight, bounded by count and bytes.
    while (!reports.empty() && (one_at_a_time || appends.waiting() > APPEND_WINDOW_MSGS ||
                                appends.waiting_bytes() > APPEND_WINDOW_BYTES)) {
      if (!run_front()) return;
      while (!reports.empty() && !reports.front().waits)
        if (!run_front()) return;
    }
  }
  if (!drain()) return;
  } catch (const std::exception&) {
    // What was sent before the failure is reported before the failure goes on.
    drain();
    throw;
  }

  pass.h1_identities_known = !pass.h1_read_failed;
  _end_folder_deletions(h1_fold, h2_fold, pass);
}

}  // namespace tidewell
