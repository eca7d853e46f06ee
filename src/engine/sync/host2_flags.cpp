#include "engine/sync/host2_flags.hpp"

#include "engine/imap/append_args.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// The flags named in a warning; a message may carry thousands.
constexpr std::size_t kNamed = 10;

std::string named(const std::vector<std::string>& flags) {
  std::string out;
  for (std::size_t i = 0; i < flags.size() && i < kNamed; ++i) out += (i ? " \"" : "\"") + flags[i] + "\"";
  if (flags.size() > kNamed) out += " and " + std::to_string(flags.size() - kNamed) + " more";
  return out;
}

}  // namespace

std::vector<std::string> without_recent(const std::vector<std::string>& words) {
  static constexpr std::string_view kRecent = "\\recent";
  std::vector<std::string> out;
  for (const std::string& word : words) {
    const std::string lower = util::ascii_lower(word);
    std::string cut;
    std::size_t from = 0;
    for (std::size_t at = lower.find(kRecent); at != std::string::npos; at = lower.find(kRecent, from)) {
      cut.append(word, from, at - from);
      from = at + kRecent.size();
    }
    cut.append(word, from);
    if (!cut.empty()) out.push_back(std::move(cut));
  }
  return out;
}

Host2Facts host2_facts(const std::string& msg_id, const std::string& flags, const std::vector<std::string>& odd_flags,
                       const std::string& idate, std::size_t room) {
  Host2Facts out;
  SendableFlags sendable = sendable_flags(flags, room);
  out.flags = std::move(sendable.flags);
  std::vector<std::string> refused = odd_flags;
  refused.insert(refused.end(), sendable.refused.begin(), sendable.refused.end());
  if (refused.size() == 1) {
    out.warnings.push_back(msg_id + ": flag " + named(refused) + " left out: not a valid IMAP flag");
  } else if (!refused.empty()) {
    out.warnings.push_back(msg_id + ": " + std::to_string(refused.size()) +
                           " flags left out: not valid IMAP flags: " + named(refused));
  }
  if (!sendable.no_room.empty()) {
    const std::size_t n = sendable.no_room.size();
    // System flags come first: "keywords" only when none of them is left out.
    const char* kind = system_flag(sendable.no_room.front()) ? " flag" : " keyword";
    out.warnings.push_back(msg_id + ": " + std::to_string(n) + kind + (n == 1 ? "" : "s") +
                           " left out from \"" + sendable.no_room.front() +
                           "\" on: the flag list would make the command line reach " +
                           std::to_string(MAX_LINE_AHEAD_OF_LITERAL) + " octets");
  }
  if (!idate.empty() && !sendable_date_time(idate)) {
    out.warnings.push_back(msg_id + ": internal date \"" + idate + "\" left out: not a valid IMAP date-time");
  } else {
    out.idate = idate;
  }
  return out;
}

std::string keywords_refused(const std::string& msg_id, const std::vector<std::string>& keywords,
                             const std::string& why) {
  const std::string what = keywords.size() == 1 ? "keyword " + named(keywords)
                                                : std::to_string(keywords.size()) + " keywords " + named(keywords);
  return msg_id + ": " + what + " left out because host 2 refused the flag list (" + why + ")";
}

}  // namespace tidewell
