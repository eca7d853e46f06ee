#pragma once
// What host 2 is given of a message's flags and internal date. Both come from
// host 1 and the user's rules; only what the server reads as flags and as a
// date goes out, the rest is left out with a warning and the message is
// copied all the same.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell {

struct Host2Facts {
  std::string flags;  // blank-separated
  std::string idate;  // empty: none
  std::vector<std::string> warnings;  // one line per kind of thing left out
};

// `words` without \Recent, which belongs to a server's sessions: no client
// sets or clears it. \Recent goes in any letter case, and a flag that begins
// with it keeps the rest when that is an atom (\RecentWork goes as the
// keyword Work); any other word holding it is no valid flag and stays whole
// (\Del\Recenteted, \Flagged\Recent, \Recent\Seen), to be left out where
// flags are judged. So a cut leaves at most a keyword: it never joins what
// stood around \Recent, and never makes a system flag such as \Deleted.
std::vector<std::string> without_recent(const std::vector<std::string>& words);
// The same for a flag string: its words split at white space, without
// \Recent, joined by single blanks; no list of words is made.
std::string without_recent_text(std::string_view flags);

// The flags of a flag string as a server tells them apart: the order, a
// repetition and the letter case of a flag make no difference.
std::set<std::string> flag_keys(std::string_view flags);

// True when `word` is the flag \Deleted, in any letter case.
bool is_deleted_flag(std::string_view word);
// True when the flag string `flags` holds \Deleted: under --delete1 host 1's
// goes to no copy, and host 2's on a copy may hold back host 2's expunge.
bool carries_deleted(std::string_view flags);

// The flags of `flags` that may go to host 2 within `room` octets, and
// `idate` when it may go as it is; `odd_flags` were left out already
// when host 1's answer was read. `msg_id` ("msg FOLDER/UID") starts each
// warning.
Host2Facts host2_facts(const std::string& msg_id, const std::string& flags, const std::vector<std::string>& odd_flags,
                       const std::string& idate, std::size_t room);

// The warning for keywords left out because host 2 refused the flag list
// that held them (`why`, its answer): it may have refused any one of them.
std::string keywords_refused(const std::string& msg_id, const std::vector<std::string>& keywords,
                             const std::string& why);

}  // namespace tidewell
