#pragma once
// The line of a host-2 expunge held back under --delete1: which marked
// messages hold it, why each kind stays marked, and what clears it. A hold
// that no run clears by itself must say which option keeps it.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tidewell {

// Why the copy of a message host 1 keeps still carries \Deleted.
struct KeptMark {
  enum class Kind {
    noresync,     // --noresyncflags: no flag update
    filtered,     // a filter left its original out of the pass
    refused,      // host 2 refused the flag update
    lost,         // the flag update went with host 2's connection
    not_updated,  // no flag update took it off: the pass ended first, or it came back
  };
  Kind kind = Kind::not_updated;
  std::string option;  // filtered: the option that left the original out
  auto operator<=>(const KeptMark&) const = default;
};

// Why the pass cannot tell which marked host-2 messages copy ones host 1 keeps.
struct UnknownCopies {
  enum class Kind {
    h1_narrowed,  // host 1's search meets part of the folder (`option`)
    merged,       // several host-1 folders fill the host-2 folder (`option`: their names)
    h1_unread,    // host 1's folder was not read whole: its search or a message failed
    h2_narrowed,  // host 2's search leaves some out of the pass (`option`)
    h2_unread,    // host 2's folder was not read whole
    late,         // stored or marked after the pass read host 2's folder
  };
  Kind kind = Kind::late;
  std::string option;
  auto operator<=>(const UnknownCopies&) const = default;
};

// What a pass found holding host 2's expunge back.
struct HeldMarks {
  // Marked copies of messages host 1 keeps, by cause: how many have an
  // original without \Deleted on host 1, and how many one marked there too.
  struct Count {
    std::size_t unmarked = 0, marked = 0;
  };
  std::map<KeptMark, Count> copies;
  // Marked messages that may be such copies, and why the pass cannot tell.
  std::size_t maybe = 0;
  std::vector<UnknownCopies> unknown;
  bool empty() const { return copies.empty() && maybe == 0; }
};

// The line of a held expunge: what `held` found; `ended_early`: the pass
// did not go through every message.
std::string held_expunge_text(const std::string& h2_fold, const HeldMarks& held, bool ended_early);
// The line when host 2's marked messages could not be listed (`why`).
std::string held_unlisted_text(const std::string& h2_fold, const std::string& why, bool ended_early);
// The line of a later pass into a folder the pass of `h1_fold` held.
std::string held_earlier_text(const std::string& h2_fold, const std::string& h1_fold);

}  // namespace tidewell
