// Under --delete1 host 1's \Deleted counts as absent on host 2: no expunge of
// host 2's folder may take a copy of a message host 1 still holds, whatever
// the search, the mapping or the filters. The flag resync takes a \Deleted
// off the copies the pass finds present. Before any expunge, host 2's
// folder is searched whole for what still carries one, this pass's own
// duplicate marks aside, and the expunges of that folder are held back for
// the rest of the run when any of it is:
// - the copy of a message the pass met and leaves on host 1, whose mark
//   stayed: --noresyncflags, a filter that left the original out, a flag
//   update refused or lost, a pass ended before its update;
// - a message the pass cannot tell from such a copy: a narrowed search on
//   either side, a host-2 folder that other host-1 folders fill too, a
//   message neither side could read, or one stored or marked since the
//   index was read;
// or when the marked messages cannot be listed at all.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "engine/sync/folder_copy.hpp"
#include "engine/sync/host2_flags.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

bool whole_search(const std::string& criteria) { return util::iequals_ascii(util::trim_ascii(criteria), "ALL"); }

// The option that narrows a side's search.
std::string narrowing(const std::optional<std::string>& own, const char* own_name) {
  return given(own) ? own_name : "--search";
}

}  // namespace

void FolderCopy::note_mark(const std::string& uid, const MessageFacts* facts) {
  if (!args_.delete1) return;
  // Flags not read may hold \Deleted as well.
  if (!facts || !facts->flags || carries_deleted(*facts->flags)) h2_marked_.insert(uid);
}

void FolderCopy::note_kept(const std::string& uid, const std::string& h1_flags, const std::string& filter) {
  if (!h2_marked_.count(uid)) return;
  KeptMark why;
  if (!filter.empty()) why = {KeptMark::Kind::filtered, filter};
  else if (!args_.resyncflags) why = {KeptMark::Kind::noresync, ""};
  kept_copies_[uid] = KeptCopy{why, carries_deleted(h1_flags)};
}

void FolderCopy::note_not_updated(const std::string& uid, KeptMark::Kind why) {
  if (auto kept = kept_copies_.find(uid); kept != kept_copies_.end()) kept->second.why = {why, ""};
}

bool FolderCopy::keeps_nothing() const {
  // Empty as the whole folder, and the only host-1 folder this one stands for.
  return h1_searched_ && pass_.h1_uids.empty() && !pass_.h1_read_failed &&
         !tw_._merged_h2_folders.count(h2_fold_) && whole_search(search_of(args_, args_.search1));
}

bool FolderCopy::kept_copies_known(bool whole) const {
  // Other host-1 folders fill a merged host-2 folder too, and a narrowed
  // host-1 search leaves messages on host 1 unmet: their copies are not
  // known here.
  return whole && h2_indexed_ && !pass_.h1_read_failed && !tw_._merged_h2_folders.count(h2_fold_) &&
         whole_search(search_of(args_, args_.search1));
}

HeldMarks FolderCopy::marks_holding(const std::vector<std::string>& marked, bool whole) const {
  HeldMarks held;
  const bool known = kept_copies_known(whole);
  std::set<std::string> indexed;
  bool outside = false, late = false;
  for (const std::string& uid : marked) {
    if (own_marks_.count(uid)) continue;
    if (auto kept = kept_copies_.find(uid); kept != kept_copies_.end()) {
      HeldMarks::Count& count = held.copies[kept->second.why];
      ++(kept->second.original_marked ? count.marked : count.unmarked);
      continue;
    }
    if (indexed.empty()) indexed.insert(h2_uids_.begin(), h2_uids_.end());
    const bool in_index = indexed.count(uid) > 0;
    // Marked when indexed, and the copy of no host-1 message of the folder.
    if (known && in_index && h2_marked_.count(uid)) continue;
    ++held.maybe;
    outside = outside || !in_index;
    late = late || (in_index && !h2_marked_.count(uid));
  }
  if (held.maybe > 0) held.unknown = why_unknown(outside, late);
  return held;
}

std::vector<UnknownCopies> FolderCopy::why_unknown(bool outside, bool late) const {
  using K = UnknownCopies::Kind;
  std::vector<UnknownCopies> out;
  if (!whole_search(search_of(args_, args_.search1)))
    out.push_back({K::h1_narrowed, narrowing(args_.search1, "--search1")});
  if (auto merged = tw_._merged_h2_folders.find(h2_fold_); merged != tw_._merged_h2_folders.end())
    out.push_back({K::merged, merged->second});
  if (!h1_searched_ || pass_.h1_read_failed) out.push_back({K::h1_unread, ""});
  if (!h2_indexed_) {
    // A folder left as empty was never meant to be read.
    if (!skipped_empty_) out.push_back({K::h2_unread, ""});
    return out;
  }
  if (outside && !whole_search(search_of(args_, args_.search2)))
    out.push_back({K::h2_narrowed, narrowing(args_.search2, "--search2")});
  else if (outside || late)
    out.push_back({K::late, ""});
  return out;
}

void FolderCopy::check_kept_copies(bool whole) {
  if (!args_.delete1 || args_.dry || !(args_.delete2 || args_.expunge2)) return;
  const std::string key = tw_._host2_folder_key(h2_fold_);
  if (auto by = tw_._h2_expunges_held.find(key); by != tw_._h2_expunges_held.end()) {
    // Told and counted where it was held.
    logger().warning(held_earlier_text(h2_fold_, by->second));
    return;
  }
  if (keeps_nothing()) return;
  // Host 2's search may have left marked messages out of the pass: the
  // folder is asked whole.
  std::optional<std::vector<std::string>> marked;
  if (c2_.usable()) marked = c2_.search_messages_checked("DELETED");
  // A pass that ended early told why already: its hold is not counted again.
  const bool ended_early = !whole && !skipped_empty_;
  std::string line;
  if (!marked) {
    line = held_unlisted_text(h2_fold_, fetch_failure(c2_), ended_early);
  } else {
    const HeldMarks held = marks_holding(*marked, whole);
    if (held.empty()) return;
    line = held_expunge_text(h2_fold_, held, ended_early);
  }
  tw_._h2_expunges_held[key] = h1_fold_;
  if (ended_early) logger().warning(line);
  else tw_.errors_incr(line);
}

}  // namespace tidewell
