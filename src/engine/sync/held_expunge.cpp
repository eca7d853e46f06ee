/*
 * Builds the one-line messages that explain why a host-2 folder was left unexpunged under
 * --delete1. Every message opens with start(). held_expunge_text then adds one clause per cause in
 * held.copies, in the map's key order. It ends with a single clause for the messages the pass
 * could not tell apart. The helpers pick singular or plural wording from the counts they are
 * given.
 */
#include "engine/sync/held_expunge.hpp"

#include <algorithm>
#include <utility>

namespace tidewell {

namespace {

// When ended_early is set, the opening ends in ", and " so that the caller's clause reads on from
// it. Otherwise it ends right after the colon.
std::string start(const std::string& h2_fold, bool ended_early) {
  return "Host2: folder [" + h2_fold + "] not expunged (--delete1): " +
         (ended_early ? "the pass ended early, and " : "");
}

// "1 <one>" or "N <many>".
std::string counted(std::size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Host 1's \Deleted on an original may be an earlier --delete1 run's own
// mark: host 1 still holds it, but does not keep it.
constexpr const char* kMarkedThere = " still on host1 (flagged \\Deleted there, not expunged)";

// The unmarked count is named first. When both counts are nonzero, the second part drops the noun:
// unmarked 2 and marked 1 give "2 copies of messages host1 keeps and 1 of a message still on host1
// (...)".
std::string copies_noun(const HeldMarks::Count& c) {
  std::string out;
  if (c.unmarked > 0) out = counted(c.unmarked, "copy of a message host1 keeps", "copies of messages host1 keeps");
  if (c.marked > 0) {
    if (out.empty()) out = counted(c.marked, "copy of a message", "copies of messages") + kMarkedThere;
    else out += " and " + counted(c.marked, "of a message", "of messages") + kMarkedThere;
  }
  return out;
}

// The verb agrees with n: 1 gives "carries", and 0 or 2 give "carry".
std::string carry(std::size_t n) { return n == 1 ? " carries \\Deleted: " : " carry \\Deleted: "; }

// not_updated breaks out of the switch to the shared fallback sentence after it.
std::string kept_cause(const KeptMark& why, std::size_t n) {
  switch (why.kind) {
    case KeptMark::Kind::noresync:
      return "--noresyncflags leaves host2's flags as they are (a run without --noresyncflags takes it off)";
    case KeptMark::Kind::filtered:
      return why.option + " leaves " + (n == 1 ? "its original" : "their originals") +
             " out of the pass and so out of the flag update (a run without " + why.option + " takes it off)";
    case KeptMark::Kind::refused:
      return "host2 refused the flag update that takes it off (the next run tries again)";
    case KeptMark::Kind::lost:
      return "host2's connection was lost under the flag update that takes it off (the next run tries again)";
    case KeptMark::Kind::not_updated:
      break;
  }
  return "no flag update of the pass took it off (the next run tries again)";
}

// Why the pass cannot tell, and what clears it.
std::pair<std::string, std::string> unknown_cause(const UnknownCopies& u) {
  using K = UnknownCopies::Kind;
  // late breaks out of the switch and takes the final return.
  switch (u.kind) {
    case K::h1_narrowed:
      return {"it meets only the host1 messages " + u.option + " selects",
              "a run without " + u.option + " tells them apart"};
    case K::merged:
      return {"host1 folders " + u.option + " all fill this folder",
              "a run expunges it once no message there carries \\Deleted: a flag update takes it off the copies "
              "of host1's messages, and any other marked message is yours to expunge with another client"};
    case K::h1_unread:
      return {"host1's folder was not read whole", "the next run reads it again"};
    case K::h2_narrowed:
      return {"it reads only the host2 messages " + u.option + " selects",
              "a run without " + u.option + " tells them apart"};
    case K::h2_unread:
      return {"host2's folder was not read whole", "the next run reads it again"};
    case K::late:
      break;
  }
  return {"some were stored or marked after the pass read host2's folder", "the next run tells them apart"};
}

// Every reason is joined with ", and ", but each distinct remedy is written only once. So
// h1_unread plus h2_unread give both "not read whole" reasons and a single "the next run reads it
// again". With an empty `unknown`, only the counted sentence remains.
std::string unknown_clause(const HeldMarks& held) {
  std::string whys, clears;
  std::vector<std::string> said;
  for (const UnknownCopies& u : held.unknown) {
    auto [why, clear] = unknown_cause(u);
    whys += (whys.empty() ? "" : ", and ") + why;
    if (std::find(said.begin(), said.end(), clear) != said.end()) continue;
    said.push_back(clear);
    clears += (clears.empty() ? "" : "; ") + clear;
  }
  std::string out = counted(held.maybe, "message that may copy one host1 keeps",
                            "messages that may copy ones host1 keeps") +
                    carry(held.maybe) + "the pass cannot tell which host2 messages are such copies";
  if (!whys.empty()) out += ", as " + whys + " (" + clears + ")";
  return out;
}

}  // namespace

// `first` decides whether a "; " separator goes before a clause. n sums both counts so the verb
// agrees with the whole group. The maybe clause is added whenever maybe > 0, even if `unknown` is
// empty.
std::string held_expunge_text(const std::string& h2_fold, const HeldMarks& held, bool ended_early) {
  std::string out = start(h2_fold, ended_early);
  bool first = true;
  for (const auto& [why, count] : held.copies) {
    const std::size_t n = count.unmarked + count.marked;
    out += (first ? "" : "; ") + copies_noun(count) + carry(n) + kept_cause(why, n);
    first = false;
  }
  if (held.maybe > 0) out += (first ? "" : "; ") + unknown_clause(held);
  return out;
}

std::string held_unlisted_text(const std::string& h2_fold, const std::string& why, bool ended_early) {
  return start(h2_fold, ended_early) + "its marked messages could not be listed (" + why +
         "), and any of them may be a copy of a message host1 keeps";
}

// ended_early is always false here, because this message only names the earlier pass that holds
// the folder.
std::string held_earlier_text(const std::string& h2_fold, const std::string& h1_fold) {
  return start(h2_fold, false) + "held since the pass of host1 folder [" + h1_fold + "]";
}

}  // namespace tidewell
