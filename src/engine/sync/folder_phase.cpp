// The second half of a run: folder lists, separators and prefixes,
// subscriptions, folder sizes, the folder loop and the end of the run.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "engine/run/constants.hpp"
#include "engine/run/error_class.hpp"
#include "engine/run/logging.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/imap/imap_connection.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/sync/folder_start.hpp"
#include "engine/sync/tidewell.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// At most this many messages in a folder have their facts asked for with
// its SELECT, before its search has answered.
constexpr std::size_t FOLDER_FACTS_AT_ONCE = 500;

// At most this many later folders have their opening in flight while one
// is handled: a folder that needs nothing more then costs no round trip.
constexpr std::size_t FOLDERS_AHEAD = 4;

// Below `prefix`, or the namespace root itself (the prefix without its
// trailing separator).
bool under(const std::string& folder, const std::string& prefix) {
  if (folder.rfind(prefix, 0) == 0) return true;
  return !prefix.empty() && folder == prefix.substr(0, prefix.size() - 1);
}

// True when a host-2 folder is one of the user's own: below a personal
// namespace and not below a longer prefix of other users' or shared
// folders. Without NAMESPACE the host-2 prefix stands for the personal one.
bool personal_folder(const std::string& folder, const std::optional<NamespacePrefixes>& ns,
                     const std::string& h2_prefix) {
  if (!ns) return folder.rfind(h2_prefix, 0) == 0;
  std::optional<std::size_t> personal;
  for (const std::string& p : ns->personal)
    if (under(folder, p) && (!personal || p.size() > *personal)) personal = p.size();
  if (!personal) return false;
  for (const std::string& o : ns->others)
    if (under(folder, o) && o.size() > *personal) return false;
  // The same prefix for the user's own and others' folders leaves no way to tell.
  for (const std::string& o : ns->others)
    if (under(folder, o) && o.size() == *personal && !o.empty()) return false;
  return true;
}

// Listings, separators and prefixes of both sides, each from an answer that
// succeeded; the failure, side first, when one did not.
std::optional<std::string> read_layout(Tidewell& tw, std::vector<std::string>& h1_all,
                                       std::vector<std::string>& h2_all) {
  ImapConnection* conns[] = {tw.conn1.get(), tw.conn2.get()};
  std::vector<std::string>* all[] = {&h1_all, &h2_all};
  for (int i = 0; i < 2; ++i) {
    std::string why;
    std::optional<std::vector<std::string>> listed = conns[i]->list_folders_checked(&why);
    if (!listed) return conns[i]->side + ": could not list folders: " + why;
    *all[i] = std::move(*listed);
  }
  std::string sep[2];
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> found = tw._detect_separator_checked(*conns[i]);
    if (!found)
      return conns[i]->side + ": could not find the folder separator: " +
             (conns[i]->usable() ? "no folder listing could be read" : "connection lost");
    sep[i] = *found;
  }
  std::string prefix[2] = {Tidewell::_guess_prefix(h1_all), Tidewell::_guess_prefix(h2_all)};
  const std::optional<std::string>* prefix_opt[] = {&tw.args.prefix1, &tw.args.prefix2};
  for (int i = 0; i < 2; ++i) {
    // A fresh account holds no name to guess from; the server then says
    // itself where personal folders live (e.g. "INBOX.").
    if (prefix[i].empty() && !*prefix_opt[i]) prefix[i] = conns[i]->personal_prefix().value_or("");
    if (!conns[i]->usable()) return conns[i]->side + ": connection lost while its folders were read";
  }
  tw.h1_sep = sep[0];
  tw.h2_sep = sep[1];
  tw.h1_prefix = prefix[0];
  tw.h2_prefix = prefix[1];
  return std::nullopt;
}

// A folder's creation on host 2; a login that expired or a re-login that
// was cut ends the run here.
template <typename Create>
auto creation_guarded(Tidewell& tw, Create create) -> decltype(create()) {
  try {
    return create();
  } catch (const ImapAuthExpired& e) {
    logger().error(e.what());
    tw.exit_clean(e.host == 2 ? EXIT_AUTHENTICATION_FAILURE_USER2 : EXIT_AUTHENTICATION_FAILURE_USER1);
  } catch (const SocketError& e) {
    tw._lost_during_login(2, e);
  }
}

}  // namespace

// The folder phase in its steps: preparation, the choice of folders, the
// loop with each folder's start, and the end of the run. Tidewell holds
// what outlives it; this holds what only the phase needs.
class FolderPhase {
 public:
  explicit FolderPhase(Tidewell& tw)
      : tw_(tw),
        args_(tw.args),
        c1_(*tw.conn1),
        c2_(*tw.conn2),
        search1_(given(args_.search1) ? *args_.search1 : given(args_.search) ? *args_.search : "ALL"),
        search2_(given(args_.search2) ? *args_.search2 : given(args_.search) ? *args_.search : "ALL") {}

  // Listings, separators and prefixes: a listing that failed is never read
  // as "no folders" nor guessed from; the lost side is opened again and
  // everything derived once more, or the run stops here.
  void prepare_layout();
  // The root of --subfolder2 made selectable on host 2.
  void ensure_subfolder_root();
  void tell_quota();
  // Host 1's subscriptions, the listing lines, and the folders to copy.
  void choose_folders();
  // --foldersizes, --justfoldersizes and --justfolders.
  void early_end();
  // Host 2's folders and subscriptions as they are when the loop starts.
  void relist_host2();
  void find_merged_folders();
  void count_messages();
  void loop();
  // --delete2folders, after the loop.
  void delete_host2_folders();
  [[noreturn]] void finish();

 private:
  // What one folder's start asked of host 2.
  struct Start {
    std::size_t index = 0;  // in the list of folders
    std::string h1_fold, h2_fold;
    bool h2_is_new = false;
    bool subscribe_now = false;
    std::optional<OpenedFolder> h1, h2;  // the opening answers of a selected folder
    // A new folder's paths as host 2 listed them alongside host 1's opening.
    std::optional<PathsListed> listed2;
  };
  // A folder's opening on each side; no host-2 tag when host 2 has a
  // folder to create or subscribe first, the LISTs of a new folder's paths
  // instead. The connections' reconnection counts tell an opening sent on a
  // connection lost since; the count of creations a listing older than one.
  struct Sent {
    OpenSent h1, h2;
    PathsSent paths2;
    int reconnects1 = 0, reconnects2 = 0;
    std::size_t creations2 = 0;
    bool guessed = false;   // sent before the loop knew its folder (send_guessed_opening)
    bool h2_later = false;  // host 2's part goes out at the folder's turn
  };
  // Host 2's relisting and host 1's count, sent while the sizes are
  // measured so that their answers come in the same round trip.
  void ask_loop_start();
  // The first folder's opening, sent with them on what the first listings
  // say, without facts: the folder's counts are not known yet.
  void send_guessed_opening();
  // True when the guessed opening is what the folder's turn would send
  // (nothing to ask with it, host 2's part where its turn sends it).
  bool guess_fits(std::size_t i, const Sent& sent, const Start& s) const;
  // Reads and forgets the answers of an opening that is of no use.
  void drop_opening(const Sent& sent);
  // The relisting reads host 2's subscriptions too.
  bool relists_subscriptions() const;
  // One folder of the loop; false when the loop ends before it.
  bool folder(std::size_t i);
  // A side lost for good fails every folder left: one line instead.
  bool both_sides_open(std::size_t i);
  // Folder i's names and what host 2 must do before its SELECT.
  Start plan(std::size_t i) const;
  // Each side's SELECT goes out with its search, read in _sync_folder;
  // without `host2`, host 1's alone.
  Sent send_openings(std::size_t i, const Start& s, bool host2 = true);
  // Host 2's part of a folder's opening.
  void send_opening2(const Start& s, Sent& sent);
  // The openings of the next folders, while the folders before each are
  // expected to need nothing after their own opening.
  void send_ahead(std::size_t i);
  // The opening of the folder after folder i, unless it went out already;
  // without `host2`, host 1's part alone.
  void send_next(std::size_t i, bool host2);
  // Openings of folders the loop did not reach, read and forgotten.
  void drop_ahead();
  // True when folder i's opening answers are expected to be all its copy
  // needs: as many messages on both sides, their facts asked with the
  // SELECT, no per-folder command to follow. A wrong guess costs a SELECT.
  bool quiet(std::size_t i) const;
  void collect_openings(const Sent& sent, Start& s, std::optional<OpenedFolder>& early2);
  // The facts to ask with a folder's opening, or none.
  const FactItems* facts_for(const std::string& criteria, int64_t known) const;
  bool select_host1(Start& s);
  bool select_host2(Start& s, std::optional<OpenedFolder> early2);
  void copy_folder(Start& s);
  // A folder new on host 2: host 1 sends the first bodies while host 2's
  // folder is made (select_host2, called by the copy).
  void copy_new_folder(Start& s);

  Tidewell& tw_;
  const SyncOptions& args_;
  ImapConnection& c1_;
  ImapConnection& c2_;
  std::vector<std::string> h1_all_, h2_all_;
  // Every host-1 folder listed, --subscribed or not.
  std::vector<std::string> h1_listed_;
  // A listing or a connection failed in this run: no host-2 folder is deleted.
  bool listing_failed_ = false;
  // A listed host-1 folder that cannot be copied: no host-2 folder is deleted either.
  std::optional<std::string> set_aside_h1_;
  std::vector<std::string> wanted_;
  // Host-2 folders that exist (a name listed only as a parent is no folder
  // yet), and those met in the loop so far; by _host2_folder_key.
  std::set<std::string> h2_set_;
  std::set<std::string> h2_seen_;
  const std::string search1_, search2_;
  bool relisting_asked_ = false;
  std::optional<ImapConnection::SentCount> count_sent_;
  std::vector<std::size_t> h1_counts_;
  std::vector<std::string> fact_names_;
  FactItems fact_want_;
  // Openings sent before their folder's turn, by folder index.
  std::map<std::size_t, Sent> ahead_;
  // Host-2 folders that several host-1 folders fill.
  std::set<std::string> shared_h2_;
  // Host-2 folder creations so far.
  std::size_t creations2_ = 0;
};

void FolderPhase::prepare_layout() {
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> failure = read_layout(tw_, h1_all_, h2_all_);
    if (!failure) break;
    listing_failed_ = true;
    tw_.errors_incr(*failure);
    if (attempt == 2 || !tw_._reopen_lost(c1_, 1) || !tw_._reopen_lost(c2_, 2)) tw_._stop_before_folders(*failure);
  }
  if (given(args_.sep1)) tw_.h1_sep = *args_.sep1;
  if (given(args_.sep2)) tw_.h2_sep = *args_.sep2;
  if (args_.prefix1) tw_.h1_prefix = *args_.prefix1;
  if (args_.prefix2) tw_.h2_prefix = *args_.prefix2;
  tw_.pr("Host1: separator [" + tw_.h1_sep + "] prefix [" + tw_.h1_prefix + "]");
  tw_.pr("Host2: separator [" + tw_.h2_sep + "] prefix [" + tw_.h2_prefix + "]");
}

void FolderPhase::ensure_subfolder_root() {
  if (!given(args_.subfolder2) || args_.dry) return;
  const std::string& h2_sep = tw_.h2_sep;
  std::string root = *args_.subfolder2;
  while (!root.empty() && !h2_sep.empty() && h2_sep.find(root.back()) != std::string::npos) root.pop_back();
  if ((args_.force_folders || args_.force_folders2) && util::ascii_upper(root).rfind("INBOX", 0) != 0)
    root = "INBOX" + h2_sep + root;
  // The folder names go below the host-2 prefix (INBOX.Backup.Sent), so
  // their root does too; outside it such a server refuses the name.
  root = tw_._under_host2_prefix(root);
  tw_.pr("Host2: ensuring folder [" + root + "] is selectable");
  try {
    c2_.ensure_selectable(root, h2_sep);
  } catch (const ImapAuthExpired& e) {
    logger().error(e.what());
    tw_.exit_clean(e.host == 2 ? EXIT_AUTHENTICATION_FAILURE_USER2 : EXIT_AUTHENTICATION_FAILURE_USER1);
  } catch (const SocketError& e) {
    tw_._lost_during_login(2, e);
  }
}

void FolderPhase::tell_quota() {
  std::optional<QuotaUsage> quota = c2_.get_quota();
  if (!quota) return;
  // The share is taken on the server's figures, before they are turned
  // into bytes; a limit of 0 counts as one byte.
  const double pct = 100.0 * quota->current_figure / std::max(quota->limit_figure, 1.0 / KIBI);
  tw_.pr(util::strfmt("Host2: Quota %lld / %lld bytes (%.1f%%)", static_cast<long long>(quota->current_bytes),
                      static_cast<long long>(quota->limit_bytes), pct));
  if (pct > 90) tw_.errors_incr(util::strfmt("Host2: %.1f%% full: it is time to find a bigger place!", pct));
}

void FolderPhase::choose_folders() {
  if (!c1_.read_subscriptions(tw_.h1_subscribed, true)) {
    logger().warning("Host1: LSUB failed for all patterns; treating all LIST folders as subscribed.");
    tw_.h1_subscribed = std::set<std::string>(h1_all_.begin(), h1_all_.end());
  }
  h1_listed_ = h1_all_;
  if (args_.subscribed) {
    std::vector<std::string> kept;
    for (const auto& n : h1_all_)
      if (tw_.h1_subscribed.count(n)) kept.push_back(n);
    h1_all_ = std::move(kept);
  }

  tw_.pr("++++ Listing folders");
  tw_.pr("Host1: found " + std::to_string(h1_all_.size()) + " folders.");
  tw_.pr("Host2: found " + std::to_string(h2_all_.size()) + " folders.");
  for (const auto& n : h1_all_) tw_.pr("  " + jux_utf8(n));

  // Parents the server only lists (\Noselect) hold no mail of their own;
  // their children are copied, and the parents made on host 2 on the way.
  std::vector<std::string> selectable;
  for (const auto& n : h1_all_)
    if (!c1_.unselectable.count(n)) selectable.push_back(n);
  wanted_ = tw_._build_wanted_list(selectable);
  tw_._refuse_set_aside();
  // Nor does such a folder tell which host-2 folder holds its copy, if any.
  for (const auto& n : h1_all_)
    if (tw_._set_aside_reason(n)) {
      set_aside_h1_ = n;
      break;
    }
}

void FolderPhase::early_end() {
  const bool goes_on = !args_.justfoldersizes && !args_.justfolders;
  if (args_.foldersizes || args_.justfoldersizes)
    tw_._print_folder_sizes(wanted_, "before", [this, goes_on] {
      if (goes_on) ask_loop_start();
    });
  // Listed again after a failure: the answer is whole, the failure still counts.
  const int early_status = listing_failed_ ? EXIT_WITH_ERRORS : EX_OK;
  if (args_.justfoldersizes) tw_.exit_clean(early_status);
  if (args_.justfolders) {
    tw_.pr("++++ End (--justfolders)");
    tw_.do_and_print_stats();
    tw_.exit_clean(early_status);
  }
}

void FolderPhase::ask_loop_start() {
  relisting_asked_ = c2_.ask_relisting_ahead(relists_subscriptions());
  count_sent_ = c1_.count_send(wanted_, search1_);
  send_guessed_opening();
}

void FolderPhase::send_guessed_opening() {
  if (wanted_.empty()) return;
  Sent sent;
  sent.guessed = true;
  sent.reconnects1 = c1_.reconnect_count;
  sent.reconnects2 = c2_.reconnect_count;
  sent.h1 = c1_.open_send(wanted_[0], search1_, nullptr, false);
  const std::string h2_fold = tw_.imap2_folder_name(wanted_[0]);
  const bool listed = std::find(h2_all_.begin(), h2_all_.end(), h2_fold) != h2_all_.end();
  if (sent.h1.tag && listed && !c2_.unselectable.count(h2_fold))
    sent.h2 = c2_.open_send(h2_fold, search2_, nullptr, false);
  ahead_[0] = sent;
}

bool FolderPhase::guess_fits(std::size_t i, const Sent& sent, const Start& s) const {
  const bool h2_now = !s.h2_is_new && !s.subscribe_now;
  auto measured2 = tw_.h2_messages_measured.find(s.h2_fold);
  const bool seen = h2_seen_.count(tw_._host2_folder_key(s.h2_fold)) > 0;
  const int64_t known2 = measured2 == tw_.h2_messages_measured.end() || seen ? 0 : measured2->second;
  if (facts_for(search1_, static_cast<int64_t>(h1_counts_[i])) || (h2_now && facts_for(search2_, known2)))
    return false;
  // Host 2's part not sent: its turn opens it, as it would have.
  return !sent.h2.tag || h2_now;
}

void FolderPhase::drop_opening(const Sent& sent) {
  c1_.open_collect(sent.h1);
  c2_.open_collect(sent.h2);
}

bool FolderPhase::relists_subscriptions() const {
  return !wanted_.empty() && (args_.subscribe || args_.subscribeall) && !args_.dry;
}

void FolderPhase::relist_host2() {
  if (!relisting_asked_) c2_.ask_relisting_ahead(relists_subscriptions());
  std::string why;
  std::optional<std::vector<std::string>> relisted = c2_.list_folders_checked(&why);
  if (!relisted) {
    // Often a session the server closed while the sizes were measured.
    listing_failed_ = true;
    tw_.errors_incr("Host2: could not list folders: " + why);
    ReconnectStatus status;
    try {
      status = c2_.reconnect();
    } catch (const SocketError& e) {
      tw_._lost_during_login(2, e);
    }
    if (status == "auth_failed") {
      tw_.errors_incr("Host2: re-authentication failed after idle timeout");
      tw_.exit_clean(EXIT_AUTHENTICATION_FAILURE_USER2);
    }
    if (status == "ok") relisted = c2_.list_folders_checked(&why);
    if (!relisted) tw_._stop_before_folders("Host2: could not list folders: " + why);
  }
  h2_all_ = std::move(*relisted);

  tw_.h2_subscribed.clear();
  if (relists_subscriptions() && !c2_.read_subscriptions(tw_.h2_subscribed, false))
    tw_.h2_subscribed.clear();
  for (const auto& f : h2_all_)
    if (!c2_.unselectable.count(f)) h2_set_.insert(tw_._host2_folder_key(f));

  tw_.pr("++++ Looping on each one of " + std::to_string(wanted_.size()) + " folders to sync");
}

void FolderPhase::find_merged_folders() {
  // A pass sees only its own host-1 folder: where several fill one host-2
  // folder, each pass's deletions would remove what the others copied, and
  // under --delete1 its expunge could take the others' marked copies.
  tw_._merged_h2_folders.clear();
  if (!args_.delete2 && !args_.delete2duplicates && !args_.delete1) return;
  // By the folder's one spelling; a host-1 folder listed twice (first and
  // last) is still one source.
  std::map<std::string, std::vector<std::string>> sources;
  std::vector<std::string> order;
  for (const auto& f : wanted_) {
    const std::string key = tw_._host2_folder_key(tw_.imap2_folder_name(f));
    std::vector<std::string>& list = sources[key];
    if (list.empty()) order.push_back(key);
    if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
  }
  // A folder this run leaves out fills its host-2 folder all the same:
  // what an earlier run copied from it is there.
  for (const auto& f : h1_listed_) {
    if (c1_.unselectable.count(f)) continue;
    auto list = sources.find(tw_._host2_folder_key(tw_.imap2_folder_name(f)));
    if (list != sources.end() && std::find(list->second.begin(), list->second.end(), f) == list->second.end())
      list->second.push_back(f);
  }
  for (const std::string& h2 : order) {
    const std::vector<std::string>& list = sources[h2];
    if (list.size() < 2) continue;
    std::string names;
    for (const auto& f : list) names += (names.empty() ? "" : " ") + ("[" + f + "]");
    for (const auto& f : list) tw_._merged_h2_folders[tw_.imap2_folder_name(f)] = names;
    if (!args_.delete2 && !args_.delete2duplicates) continue;
    tw_.errors_incr("Host2: folder [" + h2 + "] receives host1 folders " + names +
                    ": not deleting any message there (" + (args_.delete2 ? "--delete2" : "--delete2duplicates") +
                    (args_.delete2 && args_.delete2duplicates ? ", --delete2duplicates" : "") + ")");
  }
}

void FolderPhase::count_messages() {
  tw_.counters._total_h1_msgs = 0;
  tw_.pr("Counting messages in all folders ...");
  h1_counts_ = count_sent_ ? c1_.count_collect(std::move(*count_sent_)) : c1_.count_in_folders(wanted_, search1_);
  count_sent_.reset();
  for (std::size_t count : h1_counts_) tw_.counters._total_h1_msgs += static_cast<int64_t>(count);
  tw_.pr("Total messages to consider: " + std::to_string(tw_.counters._total_h1_msgs));

  tw_.counters._global_msg_idx = 0;
  tw_.begin_transfer_time = tw_.clock.now();
}

void FolderPhase::loop() {
  // A folder known to hold few messages, all of them wanted, has their
  // facts asked for at once too: the folder then costs one round trip.
  fact_names_ = tw_.identity_fields();
  fact_want_ = FactItems{&fact_names_, true, true};
  std::map<std::string, std::size_t> passes;
  for (const std::string& f : wanted_) ++passes[tw_._host2_folder_key(tw_.imap2_folder_name(f))];
  for (const std::string& f : wanted_) {
    const std::string h2_fold = tw_.imap2_folder_name(f);
    if (passes[tw_._host2_folder_key(h2_fold)] > 1) shared_h2_.insert(h2_fold);
  }
  for (std::size_t i = 0; i < wanted_.size(); ++i)
    if (!folder(i)) break;
  drop_ahead();
  c1_.work_in("");
  c2_.work_in("");
}

FolderPhase::Start FolderPhase::plan(std::size_t i) const {
  Start s;
  s.index = i;
  s.h1_fold = wanted_[i];
  s.h2_fold = tw_.imap2_folder_name(s.h1_fold);
  s.h2_is_new = h2_set_.count(tw_._host2_folder_key(s.h2_fold)) == 0;
  const bool should_subscribe = args_.subscribeall || (args_.subscribe && tw_.h1_subscribed.count(s.h1_fold));
  // A folder host 2 lists as subscribed already needs no SUBSCRIBE; a new
  // one always gets it (host 2 may keep a subscription without its folder).
  s.subscribe_now = should_subscribe && !args_.dry && (s.h2_is_new || !tw_.h2_subscribed.count(s.h2_fold));
  return s;
}

bool FolderPhase::folder(std::size_t i) {
  if (tw_._abort_requested) return false;
  if (args_.exitwhenover && *args_.exitwhenover != 0 &&
      tw_.counters.total_bytes_transferred >= *args_.exitwhenover)
    return false;
  if (!both_sides_open(i)) return false;

  Start s = plan(i);
  tw_.pr("Folder " + std::to_string(i + 1) + "/" + std::to_string(wanted_.size()) + "  " +
         util::pad_right(jux_utf8(s.h1_fold), 35) + " -> " + jux_utf8(s.h2_fold));
  c1_.work_in(s.h1_fold);
  c2_.work_in(s.h2_fold);

  auto early = ahead_.find(i);
  // Openings sent on a connection lost since are asked again, never guessed.
  if (early != ahead_.end() &&
      (early->second.reconnects1 != c1_.reconnect_count || early->second.reconnects2 != c2_.reconnect_count)) {
    ahead_.clear();
    early = ahead_.end();
  }
  if (early != ahead_.end() && early->second.guessed) {
    if (guess_fits(i, early->second, s)) {
      h2_seen_.insert(tw_._host2_folder_key(s.h2_fold));
    } else {
      drop_opening(early->second);
      ahead_.erase(early);
      early = ahead_.end();
    }
  }
  Sent sent = early != ahead_.end() ? early->second : send_openings(i, s);
  if (early != ahead_.end()) ahead_.erase(early);
  if (sent.h2_later) send_opening2(s, sent);
  send_ahead(i);
  std::optional<OpenedFolder> early2;
  collect_openings(sent, s, early2);
  if (!select_host1(s)) return true;
  if (s.h2_is_new && s.h1 && !early2) copy_new_folder(s);
  else if (select_host2(s, std::move(early2))) copy_folder(s);
  return true;
}

bool FolderPhase::both_sides_open(std::size_t i) {
  if (tw_._reopen_lost(c1_, 1) && tw_._reopen_lost(c2_, 2)) return true;
  listing_failed_ = true;
  tw_.errors_incr("Connection lost and not opened again: " + std::to_string(wanted_.size() - i) +
                  " folders not copied");
  return false;
}

const FactItems* FolderPhase::facts_for(const std::string& criteria, int64_t known) const {
  if (criteria == "ALL" && known > 0 && known <= static_cast<int64_t>(FOLDER_FACTS_AT_ONCE)) return &fact_want_;
  return nullptr;
}

FolderPhase::Sent FolderPhase::send_openings(std::size_t i, const Start& s, bool host2) {
  Sent sent;
  sent.reconnects1 = c1_.reconnect_count;
  sent.reconnects2 = c2_.reconnect_count;
  sent.h1 = c1_.open_send(s.h1_fold, search1_, facts_for(search1_, static_cast<int64_t>(h1_counts_[i])), false);
  // A new folder's LISTs leave the selection and the appends in flight as
  // they are: they go out at once.
  if (host2 || s.h2_is_new) send_opening2(s, sent);
  else sent.h2_later = true;
  return sent;
}

void FolderPhase::send_opening2(const Start& s, Sent& sent) {
  sent.h2_later = false;
  sent.reconnects2 = c2_.reconnect_count;
  sent.creations2 = creations2_;
  // A host-2 folder met before in this loop may have grown since it was measured.
  auto measured2 = tw_.h2_messages_measured.find(s.h2_fold);
  const bool first_met = h2_seen_.insert(tw_._host2_folder_key(s.h2_fold)).second;
  const int64_t known2 = measured2 == tw_.h2_messages_measured.end() || !first_met ? 0 : measured2->second;
  // Where host 2 has nothing to create or subscribe first, both sides'
  // commands are on their way together: one round trip for the two. A new
  // folder's paths are listed meanwhile: a LIST changes nothing, so it need
  // not wait for host 1's SELECT; its CREATE does.
  if (s.h2_is_new) sent.paths2 = c2_.paths_send(s.h2_fold, tw_.h2_sep);
  else if (sent.h1.tag && !s.subscribe_now)
    sent.h2 = c2_.open_send(s.h2_fold, search2_, facts_for(search2_, known2), false);
}

bool FolderPhase::quiet(std::size_t i) const {
  if (args_.expunge1 || args_.expunge2 || args_.delete1 || args_.delete2 || args_.delete2duplicates) return false;
  if (search1_ != "ALL" || search2_ != "ALL") return false;
  const Start s = plan(i);
  if (s.h2_is_new || s.subscribe_now || shared_h2_.count(s.h2_fold)) return false;
  auto measured2 = tw_.h2_messages_measured.find(s.h2_fold);
  return measured2 != tw_.h2_messages_measured.end() && measured2->second == static_cast<int64_t>(h1_counts_[i]) &&
         h1_counts_[i] <= FOLDER_FACTS_AT_ONCE;
}

void FolderPhase::send_ahead(std::size_t i) {
  // IMAP has one selected folder per connection: a later folder's SELECT
  // goes out only past folders that should send nothing more. Should one
  // need more after all, its next command selects it again first.
  for (std::size_t j = i + 1; j < wanted_.size() && j <= i + FOLDERS_AHEAD; ++j) {
    if (ahead_.count(j)) continue;
    if (!quiet(j - 1) || !c1_.usable() || !c2_.usable()) return;
    const Start s = plan(j);
    if (s.h2_is_new || s.subscribe_now) return;
    Sent& sent = ahead_[j] = send_openings(j, s);
    if (!sent.h1.tag || !sent.h2.tag) return;
  }
}

void FolderPhase::send_next(std::size_t i, bool host2) {
  const std::size_t j = i + 1;
  if (j >= wanted_.size() || ahead_.count(j) || !c1_.usable() || !c2_.usable()) return;
  ahead_[j] = send_openings(j, plan(j), host2);
}

void FolderPhase::drop_ahead() {
  // The loop ended early (abort, byte limit, a lost side): nothing sent for
  // a later folder stays unread for whatever command comes next.
  for (auto& [j, sent] : ahead_) {
    if (sent.reconnects1 == c1_.reconnect_count) c1_.open_collect(sent.h1);
    if (sent.reconnects2 == c2_.reconnect_count) c2_.open_collect(sent.h2);
  }
  ahead_.clear();
}

void FolderPhase::collect_openings(const Sent& sent, Start& s, std::optional<OpenedFolder>& early2) {
  std::optional<OpenedFolder> opened1 = c1_.open_collect(sent.h1);
  if (opened1 && opened1->selected) s.h1 = std::move(opened1);
  early2 = c2_.open_collect(sent.h2);
  std::optional<PathsListed> listed = c2_.paths_collect(sent.paths2);
  // A listing from before a reconnection or a creation is asked again.
  if (s.h2_is_new && sent.reconnects2 == c2_.reconnect_count && sent.creations2 == creations2_)
    s.listed2 = std::move(listed);
}

bool FolderPhase::select_host1(Start& s) {
  // A SELECT refused in the pipeline is asked again alone, for its own
  // error text; on a connection opened again when it was lost meanwhile.
  if (s.h1) return true;
  if (!c1_.usable()) tw_._reopen_lost(c1_, 1);
  if (c1_.select_folder(s.h1_fold)) return true;
  tw_.errors_incr("Could not select: Host1 [" + s.h1_fold + "]: " + c1_.last_error);
  return false;
}

bool FolderPhase::select_host2(Start& s, std::optional<OpenedFolder> early2) {
  bool selected2 = false;
  if (early2) {
    selected2 = early2->selected;
    if (selected2) s.h2 = std::move(early2);
  } else if (s.h2_is_new) {
    ++creations2_;
    if (!tw_._make_host2_folder(s.h2_fold, std::move(s.listed2), s.subscribe_now, search2_, s.h2)) return false;
    h2_set_.insert(tw_._host2_folder_key(s.h2_fold));
    selected2 = s.h2.has_value();
  } else {
    s.h2 = tw_._subscribe_and_select2(s.h2_fold, false, s.subscribe_now, search2_);
    selected2 = s.h2.has_value();
  }
  if (selected2) return true;
  if (!c2_.usable()) tw_._reopen_lost(c2_, 2);
  if (c2_.select_folder(s.h2_fold)) return true;
  tw_.errors_incr("Could not select: Host2 [" + s.h2_fold + "]: " + c2_.last_error);
  return false;
}

void FolderPhase::copy_folder(Start& s) {
  tw_.permanentflags2.clear();
  if (s.h1 && s.h2) {
    Tidewell::FolderStart start{std::move(*s.h1), std::move(*s.h2), [this, i = s.index](bool host2) { send_next(i, host2); }};
    tw_._sync_folder(s.h1_fold, s.h2_fold, &start);
  } else {
    tw_._sync_folder(s.h1_fold, s.h2_fold);
  }
  if (args_.expunge1 && !args_.dry) c1_.expunge();
  if (args_.expunge2 && !args_.dry && !tw_._h2_expunge_held(s.h2_fold)) c2_.expunge();
}

void FolderPhase::copy_new_folder(Start& s) {
  tw_.permanentflags2.clear();
  Tidewell::FolderStart start{std::move(*s.h1), {}, [this, i = s.index](bool host2) { send_next(i, host2); }};
  s.h1.reset();
  bool made = false;
  start.make_host2 = [this, &s, &made](Tidewell::FolderStart& st) {
    if (!select_host2(s, std::nullopt)) return false;
    made = true;
    if (s.h2) {
      st.h2 = std::move(*s.h2);
    } else {
      // Selected alone after all: its search goes out now, as without an opening.
      st.h2.selected = true;
      st.h2.uids = [this] { return c2_.search_collect(c2_.search_send(search2_)); };
    }
    return true;
  };
  tw_._sync_folder(s.h1_fold, s.h2_fold, &start);
  if (!made) return;
  if (args_.expunge1 && !args_.dry) c1_.expunge();
  if (args_.expunge2 && !args_.dry && !tw_._h2_expunge_held(s.h2_fold)) c2_.expunge();
}

void FolderPhase::delete_host2_folders() {
  if (!args_.delete2folders) return;
  if (listing_failed_) {
    logger().warning(
        "Not deleting any folder on host2 (--delete2folders): a folder listing or a connection failed in this run");
    return;
  }
  if (set_aside_h1_) {
    logger().warning("Not deleting any folder on host2 (--delete2folders): host1 folder [" +
                     folder_shown(*set_aside_h1_) + "] cannot be copied, so which host2 folder holds it is not known");
    return;
  }
  std::set<std::string> mapped;
  for (const auto& f : h1_all_) mapped.insert(tw_._host2_folder_key(tw_.imap2_folder_name(f)));
  // Other users' and shared folders may be listed, even deletable: they
  // are never this account's to remove.
  std::optional<NamespacePrefixes> ns = c2_.namespaces();
  std::vector<std::string> h2_not_in_h1;
  for (const auto& f : h2_all_)
    if (!mapped.count(tw_._host2_folder_key(f)) && personal_folder(f, ns, tw_.h2_prefix)) h2_not_in_h1.push_back(f);
  tw_._delete_folders_in_2(h2_not_in_h1);
}

void FolderPhase::finish() {
  tw_.pr("++++ End looping on each folder");
  // Nothing follows the final sizes on a side that mails no report: its
  // goodbye goes out with them (exit_clean reads it).
  auto goodbye = [this] {
    if (!args_.emailreport1) c1_.logout_send();
    if (!args_.emailreport2) c2_.logout_send();
  };
  if (args_.foldersizesatend) tw_._sizes_after_text = tw_._print_folder_sizes(wanted_, "after", goodbye);
  else tw_._sizes_after_text.clear();
  tw_.do_and_print_stats();

  if (tw_.counters.nb_errors == 0) tw_.exit_clean(EX_OK);
  tw_.exit_clean(exit_value_of_err_type(most_common_error(tw_.errors_log)));
}

bool Tidewell::_reopen_lost(MailStore& conn, int side, LostLogin lost_login) {
  if (conn.usable()) return true;
  if (lost_login == LostLogin::leaves_unread) return _reopen_for_sizes(conn);
  ReconnectStatus status;
  try {
    status = conn.reconnect();
  } catch (const SocketError& e) {
    if (lost_login != LostLogin::ends_folder) _lost_during_login(side, e);
    logger().warning(conn.label() + ": connection lost during login: " + e.what());
    return false;
  }
  if (status == "auth_failed") {
    errors_incr(conn.label() + ": re-authentication failed after the connection was lost");
    exit_clean(side == 2 ? EXIT_AUTHENTICATION_FAILURE_USER2 : EXIT_AUTHENTICATION_FAILURE_USER1);
  }
  return status == "ok";
}

bool Tidewell::_reopen_folder(MailStore& conn, const std::string& folder) {
  return _reopen_lost(conn, conn.side_number(), LostLogin::ends_folder) && conn.select_folder(folder);
}

void Tidewell::_stop_before_folders(const std::string& why) {
  logger().error("Stopping before any folder is copied or deleted: " + why);
  int status = exit_value_of_err_type(most_common_error(errors_log));
  exit_clean(status == EX_OK ? EXIT_WITH_ERRORS : status);
}

bool Tidewell::_create_host2_folder(const std::string& h2_fold) {
  MailStore& c2 = side(2);
  const bool created = creation_guarded(*this, [&] { return c2.create_folder_with_parents(h2_fold, h2_sep); });
  return created || c2.folder_exists(h2_fold);
}

bool Tidewell::_make_host2_folder(const std::string& h2_fold, std::optional<PathsListed> listed, bool subscribe_now,
                                  const std::string& search2, std::optional<OpenedFolder>& opened) {
  MailStore& c2 = side(2);
  if (!listed) listed = c2.paths_collect(c2.paths_send(h2_fold, h2_sep));
  if (!listed) {
    if (!_create_host2_folder(h2_fold)) {
      errors_incr("Could not create folder [" + h2_fold + "]");
      return false;
    }
    pr("Created folder [" + h2_fold + "] on host2");
    opened = _subscribe_and_select2(h2_fold, true, subscribe_now, search2);
    return true;
  }
  // The folder's opening goes right behind its CREATEs: one round trip for all.
  const CreateSent made = c2.create_send(h2_fold, h2_sep, *listed);
  const OpenSent opening = c2.open_send(h2_fold, search2, nullptr, subscribe_now);
  const CreateOutcome outcome = creation_guarded(*this, [&] { return c2.create_collect(made); });
  std::optional<OpenedFolder> piped = c2.open_collect(opening);
  if (outcome.done && !outcome.redone) {
    pr("Created folder [" + h2_fold + "] on host2");
    opened = _subscribed_and_selected2(h2_fold, true, subscribe_now, std::move(piped));
    return true;
  }
  // What went out behind a CREATE that failed or was sent again tells
  // nothing of the folder: its answers are left aside.
  if (outcome.done || c2.folder_exists(h2_fold)) {
    pr("Created folder [" + h2_fold + "] on host2");
    opened = _subscribe_and_select2(h2_fold, true, subscribe_now, search2);
    return true;
  }
  // A SUBSCRIBE that may have gone through names a folder that is not
  // there: taken back, unless the folder was subscribed before.
  if (subscribe_now && opening.tag && (!piped || piped->subscribed) && !h2_subscribed.count(h2_fold) &&
      c2.usable())
    c2.unsubscribe(h2_fold, nullptr);
  errors_incr("Could not create folder [" + h2_fold + "]");
  return false;
}

std::optional<OpenedFolder> Tidewell::_subscribe_and_select2(const std::string& h2_fold, bool is_new,
                                                             bool subscribe_now, const std::string& search2) {
  MailStore& c2 = side(2);
  // The subscription, the SELECT and the search go out together: one round trip.
  return _subscribed_and_selected2(h2_fold, is_new, subscribe_now,
                                   c2.open_collect(c2.open_send(h2_fold, search2, nullptr, subscribe_now)));
}

std::optional<OpenedFolder> Tidewell::_subscribed_and_selected2(const std::string& h2_fold, bool is_new,
                                                                bool subscribe_now, std::optional<OpenedFolder> piped) {
  MailStore& c2 = side(2);
  // What could not go in the pipeline is done again below one by one, with
  // the usual messages.
  const bool subscribed = piped && subscribe_now;
  if (subscribed) {
    if (piped->subscribe_error) {
      logger().warning(
          util::strfmt("Could not subscribe to [%s]: %s", h2_fold.c_str(), piped->subscribe_error->c_str()));
    } else if (is_new) {
      pr("Subscribed to folder [" + h2_fold + "] on host2");
    }
    if (piped->subscribed) h2_subscribed.insert(h2_fold);
  }
  if (subscribe_now && !subscribed) {
    if (!c2.usable()) _reopen_lost(c2, 2);
    std::string why;
    if (c2.subscribe(h2_fold, &why)) {
      h2_subscribed.insert(h2_fold);
      if (is_new) pr("Subscribed to folder [" + h2_fold + "] on host2");
    } else {
      logger().warning(util::strfmt("Could not subscribe to [%s]: %s", h2_fold.c_str(), why.c_str()));
    }
  }
  if (piped && piped->selected) return piped;
  return std::nullopt;
}

int Tidewell::_run_folder_phase() {
  FolderPhase phase{*this};
  phase.prepare_layout();
  phase.ensure_subfolder_root();
  phase.tell_quota();
  phase.choose_folders();
  phase.early_end();
  phase.relist_host2();
  phase.find_merged_folders();
  phase.count_messages();
  phase.loop();
  phase.delete_host2_folders();
  phase.finish();
}

}  // namespace tidewell
