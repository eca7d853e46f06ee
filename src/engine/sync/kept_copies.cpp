// Under --delete1 host 1's \Deleted counts as absent on host 2: no copy of a
// message host 1 keeps may go with an expunge of host 2's folder. The flag
// resync takes a \Deleted off those copies; what it could not take off
// (--noresyncflags, a refused update, a pass ended early) holds the
// folder's expunges back.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/imap/append_args.hpp"
#include "engine/run/logging.hpp"
#include "engine/run/unicode_space.hpp"
#include "engine/sync/folder_copy.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// Messages whose flags one fetch reads again.
constexpr std::size_t RECHECK_BATCH = 500;

bool carries_deleted(const std::string& flags) {
  const std::vector<std::string> words = split_unicode_space(flags);
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return flag_key(w) == flag_key("\\Deleted"); });
}

// "N copies of messages host1 keeps", in the singular for one; not
// `certain`: messages that may be such copies.
std::string copies(std::size_t n, bool certain) {
  const std::string many = std::to_string(n);
  if (certain) return n == 1 ? "1 copy of a message host1 keeps" : many + " copies of messages host1 keeps";
  return n == 1 ? "1 message that may copy one host1 keeps" : many + " messages that may copy ones host1 keeps";
}

}  // namespace

void FolderCopy::note_mark(const std::string& uid, const MessageFacts* facts) {
  if (!args_.delete1) return;
  // Flags not read may hold \Deleted as well.
  if (!facts || !facts->flags || carries_deleted(*facts->flags)) h2_marked_.insert(uid);
}

void FolderCopy::note_kept(const std::string& uid) {
  if (h2_marked_.count(uid)) kept_copies_.insert(uid);
}

bool FolderCopy::kept_copies_known(bool whole) const {
  // Other host-1 folders fill a merged host-2 folder too, and a narrowed
  // host-1 search leaves messages on host 1 unmet: their copies are not
  // known here.
  const std::string h1_search = search_of(args_, args_.search1);
  return whole && !pass_.h1_read_failed && !tw_._merged_h2_folders.count(h2_fold_) &&
         util::iequals_ascii(util::trim_ascii(h1_search), "ALL");
}

std::set<std::string> FolderCopy::kept_copies_at_risk(bool whole) const {
  // Where the pass cannot tell which they are, any marked message may be one.
  return kept_copies_known(whole) ? kept_copies_ : h2_marked_;
}

std::set<std::string> FolderCopy::still_marked(const std::set<std::string>& uids, std::size_t& unread) {
  // Read again rather than taken from the updates: a refused or lost one
  // leaves the flag where it was.
  std::set<std::string> out;
  const std::vector<std::string> all(uids.begin(), uids.end());
  for (std::size_t from = 0; from < all.size(); from += RECHECK_BATCH) {
    const auto first = all.begin() + static_cast<std::ptrdiff_t>(from);
    const std::vector<std::string> chunk(first, first + static_cast<std::ptrdiff_t>(
                                                            std::min(RECHECK_BATCH, all.size() - from)));
    std::optional<FactsByUid> facts;
    if (c2_.usable()) facts = c2_.facts_collect(c2_.facts_send(chunk, FactItems{nullptr, false, true}));
    for (const std::string& uid : chunk) {
      const MessageFacts* f = nullptr;
      if (facts) {
        auto it = facts->find(uid);
        if (it != facts->end() && it->second.flags) f = &it->second;
      }
      if (!f) ++unread;
      if (!f || carries_deleted(*f->flags)) out.insert(uid);
    }
  }
  return out;
}

void FolderCopy::check_kept_copies(bool whole) {
  if (!args_.delete1 || args_.dry || !(args_.delete2 || args_.expunge2)) return;
  // An empty host-1 folder keeps nothing, when its search saw it whole.
  if (h1_searched_ && pass_.h1_uids.empty() && kept_copies_known(whole)) return;
  const std::string held = "Host2: folder [" + h2_fold_ + "] not expunged (--delete1): ";
  if (!h2_indexed_) {
    tw_._h2_expunge_held = true;
    logger().warning(held + "its messages were not all read, and any of them may be a copy of a message host1 "
                            "keeps that carries \\Deleted");
    return;
  }
  std::size_t unread = 0;
  const std::set<std::string> marked = still_marked(kept_copies_at_risk(whole), unread);
  if (marked.empty()) return;
  tw_._h2_expunge_held = true;
  const bool certain = kept_copies_known(whole);
  const std::size_t carrying = marked.size() - unread;
  std::string why = copies(carrying, certain) + (carrying == 1 ? " still carries" : " still carry") + " \\Deleted";
  if (unread > 0) {
    why = "the flags of " + copies(unread, certain) + " could not be read again (" +
          fetch_failure(c2_) + ")" +
          (carrying > 0 ? ", and " + why : std::string());
  } else if (!args_.resyncflags) {
    why += ", and --noresyncflags leaves host2's flags as they are";
  }
  if (!whole) {
    // The pass told already why it ended: not counted again.
    logger().warning(held + "the pass ended early, and " + why);
    return;
  }
  tw_.errors_incr(held + why);
}

}  // namespace tidewell
