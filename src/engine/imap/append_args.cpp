#include "engine/imap/append_args.hpp"

#include <array>
#include <set>

#include "engine/imap/parse.hpp"
#include "engine/run/unicode_space.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

constexpr std::array<std::string_view, 5> kSystemFlags = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted",
                                                          "\\Draft"};

// The flags of `words` that may be sent, each once under its first spelling,
// with the system flags first; what may not be sent goes to `refused`.
std::vector<std::string> sendable_in_order(const std::vector<std::string>& words, SendableFlags& out) {
  std::set<std::string> seen;
  std::vector<std::string> system, keywords;
  for (const std::string& word : words) {
    if (!seen.insert(flag_key(word)).second) continue;
    if (!sendable_flag(word)) out.refused.push_back(word);
    else (system_flag(word) ? system : keywords).push_back(word);
  }
  system.insert(system.end(), keywords.begin(), keywords.end());
  return system;
}

}  // namespace

std::optional<std::string_view> system_flag(std::string_view flag) {
  for (std::string_view f : kSystemFlags)
    if (util::iequals_ascii(flag, f)) return f;
  return std::nullopt;
}

std::string flag_key(std::string_view flag) { return util::ascii_lower(flag); }

bool stays_one_flag(std::string_view item) {
  const std::vector<std::string> words = split_unicode_space(item);
  return words.size() == 1 && words.front().size() == item.size();
}

FlagKinds split_keywords(std::string_view flags) {
  FlagKinds out;
  for (const std::string& word : split_unicode_space(flags)) {
    if (!system_flag(word)) {
      out.keywords.push_back(word);
      continue;
    }
    if (!out.system.empty()) out.system += ' ';
    out.system += word;
  }
  return out;
}

bool sendable_flag(std::string_view flag) { return system_flag(flag) || is_atom(flag); }

bool sendable_date_time(std::string_view date_time) {
  // Between the quotes it goes in, a quote would end the argument early.
  return date_time.find('"') == std::string_view::npos && parse_internal_date(date_time).has_value();
}

SendableFlags sendable_flags(std::string_view flags, std::size_t room) {
  SendableFlags out;
  const std::vector<std::string> words = split_unicode_space(flags);
  std::set<std::string> kept;
  std::size_t used = 0;
  for (std::string& flag : sendable_in_order(words, out)) {
    const std::size_t need = flag.size() + (used ? 1 : 0);
    if (!out.no_room.empty() || used + need > room) {
      out.no_room.push_back(std::move(flag));
      continue;
    }
    used += need;
    kept.insert(std::move(flag));
  }
  for (const std::string& word : words) {
    if (!kept.erase(word)) continue;
    if (!out.flags.empty()) out.flags += ' ';
    out.flags += word;
  }
  return out;
}

std::optional<std::string> sendable_flag_list(std::string_view flags) {
  SendableFlags sendable = sendable_flags(flags, MAX_LINE_AHEAD_OF_LITERAL);
  if (!sendable.refused.empty() || !sendable.no_room.empty()) return std::nullopt;
  return "(" + sendable.flags + ")";
}

std::size_t append_flags_room(std::string_view folder) {
  // "<tag> APPEND <mailbox> (<flags>) "<date-time>" {<size>+}" CR LF; the
  // mailbox counted as a quoted string, the longest it can be on this line.
  constexpr std::size_t kTag = 16;
  constexpr std::size_t kDate = 1 + 2 + 26;  // blank, quotes, "dd-Mon-yyyy hh:mm:ss +zzzz"
  constexpr std::size_t kLiteral = 1 + 2 + 20 + 2;  // blank, "{", 20 digits, "+}"
  const std::size_t fixed = kTag + std::string_view(" APPEND ").size() + quote_string(folder).size() +
                            std::string_view(" ()").size() + kDate + kLiteral + 2;
  return fixed >= MAX_LINE_AHEAD_OF_LITERAL ? 0 : MAX_LINE_AHEAD_OF_LITERAL - 1 - fixed;
}

}  // namespace tidewell
