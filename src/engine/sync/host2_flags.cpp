#include "engine/sync/host2_flags.hpp"

#include <optional>
#include <string_view>

#include "engine/imap/append_args.hpp"
#include "engine/imap/parse.hpp"
#include "engine/run/unicode_space.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

// The flags named in a warning; a message may carry thousands.
constexpr std::size_t kNamed = 10;

// The first kNamed of `flags`, then of `more`, and how many there are in all.
std::string named(const std::vector<std::string>& flags, const std::vector<std::string_view>& more = {}) {
  std::string out;
  std::size_t i = 0;
  auto name = [&out, &i](std::string_view flag) {
    if (i++ < kNamed) out.append(i > 1 ? " \"" : "\"").append(flag).append("\"");
  };
  for (const std::string& f : flags) name(f);
  for (std::string_view f : more) name(f);
  if (i > kNamed) out += " and " + std::to_string(i - kNamed) + " more";
  return out;
}

// What is left of one word without \Recent (nullopt: nothing). Judged as
// host 1 gave it, before the cut: only \Recent and a flag \Recent<atom>
// lose it, the atom staying as a keyword. A word that holds it elsewhere is
// no flag and stays whole, to be left out: a cut never joins the pieces
// around \Recent into a flag the word did not spell (\Del\Recenteted is
// not \Deleted), and an atom holds no backslash, so no system flag comes
// of it.
std::optional<std::string_view> recent_cut(std::string_view word) {
  static constexpr std::string_view kRecent = "\\recent";
  if (!util::iequals_ascii(word.substr(0, kRecent.size()), kRecent)) return word;
  const std::string_view rest = word.substr(kRecent.size());
  if (rest.empty()) return std::nullopt;
  return is_atom(rest) ? rest : word;
}

}  // namespace

std::set<std::string> flag_keys(std::string_view flags) {
  std::set<std::string> out;
  for_each_unicode_word(flags, [&out](std::string_view w) { out.insert(flag_key(w)); });
  return out;
}

bool is_deleted_flag(std::string_view word) { return util::iequals_ascii(word, "\\Deleted"); }

bool carries_deleted(std::string_view flags) {
  bool found = false;
  for_each_unicode_word(flags, [&found](std::string_view w) { found = found || is_deleted_flag(w); });
  return found;
}

std::vector<std::string> without_recent(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& word : words)
    if (std::optional<std::string_view> kept = recent_cut(word)) out.emplace_back(*kept);
  return out;
}

std::string without_recent_text(std::string_view flags) {
  std::string out;
  for_each_unicode_word(flags, [&out](std::string_view word) {
    std::optional<std::string_view> kept = recent_cut(word);
    if (!kept) return;
    if (!out.empty()) out += ' ';
    out += *kept;
  });
  return out;
}

Host2Facts host2_facts(const std::string& msg_id, const std::string& flags, const std::vector<std::string>& odd_flags,
                       const std::string& idate, std::size_t room) {
  Host2Facts out;
  SendableFlags sendable = sendable_flags(flags, room);
  out.flags = std::move(sendable.flags);
  const std::size_t refused = odd_flags.size() + sendable.refused.size();
  if (refused == 1) {
    out.warnings.push_back(msg_id + ": flag " + named(odd_flags, sendable.refused) +
                           " left out: not a valid IMAP flag");
  } else if (refused > 1) {
    out.warnings.push_back(msg_id + ": " + std::to_string(refused) +
                           " flags left out: not valid IMAP flags: " + named(odd_flags, sendable.refused));
  }
  if (const std::size_t n = sendable.no_room) {
    // System flags come first: "keywords" only when none of them is left out.
    const char* kind = system_flag(sendable.first_no_room) ? " flag" : " keyword";
    out.warnings.push_back(msg_id + ": " + std::to_string(n) + kind + (n == 1 ? "" : "s") +
                           " left out from \"" + std::string(sendable.first_no_room) +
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
