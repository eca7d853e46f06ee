#include "engine/imap/append_args.hpp"

#include <array>

#include "engine/imap/parse.hpp"
#include "engine/run/unicode_space.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

constexpr std::array<std::string_view, 5> kSystemFlags = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted",
                                                          "\\Draft"};

bool is_system_flag(std::string_view flag) {
  for (std::string_view f : kSystemFlags)
    if (util::iequals_ascii(flag, f)) return true;
  return false;
}

bool is_atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kSpecials = "(){%*\"\\]";
  return kSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

bool sendable_flag(std::string_view flag) {
  if (is_system_flag(flag)) return true;
  if (flag.empty()) return false;
  for (unsigned char c : flag)
    if (!is_atom_char(c)) return false;
  return true;
}

bool sendable_date_time(std::string_view date_time) { return parse_internal_date(date_time).has_value(); }

SendableFlags sendable_flags(std::string_view flags, std::size_t room) {
  SendableFlags out;
  std::vector<std::string> words = split_unicode_space(flags);
  std::vector<bool> kept(words.size(), false);
  std::size_t used = 0;
  auto take = [&](std::size_t i) {
    const std::size_t need = words[i].size() + (used ? 1 : 0);
    if (used + need > room) return false;
    used += need;
    kept[i] = true;
    return true;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!sendable_flag(words[i])) out.refused.push_back(words[i]);
    else if (is_system_flag(words[i])) take(i);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!sendable_flag(words[i]) || is_system_flag(words[i])) continue;
    // Once one keyword does not fit, the later ones go too, so that what is
    // kept is a prefix of the keywords and the next run keeps the same.
    if (!out.no_room.empty() || !take(i)) out.no_room.push_back(words[i]);
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!kept[i]) continue;
    if (!out.flags.empty()) out.flags += ' ';
    out.flags += words[i];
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
