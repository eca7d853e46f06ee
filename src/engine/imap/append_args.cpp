#include "engine/imap/append_args.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/imap/parse.hpp"
#include "engine/run/unicode_space.hpp"
#include "util/text.hpp"

namespace tidewell {

namespace {

constexpr std::array<std::string_view, 5> kSystemFlags = {"\\Seen", "\\Answered", "\\Flagged", "\\Deleted",
                                                          "\\Draft"};

// Orders flags as their flag_key()s would be, without making them.
int compare_keys(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return lower(a[i]) < lower(b[i]) ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// The words of a flag string, each kept as its place in the string: half
// the room of a view, for lists of millions of flags (the string comes from
// one response line, far below 4 GiB).
class WordPlaces {
 public:
  explicit WordPlaces(std::string_view text) : text_(text) {
    std::size_t count = 0;
    for_each_unicode_word(text, [&count](std::string_view) { ++count; });
    places_.reserve(count);
    for_each_unicode_word(text, [this](std::string_view w) {
      places_.push_back({static_cast<std::uint32_t>(w.data() - text_.data()), static_cast<std::uint32_t>(w.size())});
    });
  }
  std::size_t size() const { return places_.size(); }
  std::string_view operator[](std::size_t i) const { return text_.substr(places_[i].at, places_[i].size); }

 private:
  struct Place {
    std::uint32_t at, size;
  };
  std::string_view text_;
  std::vector<Place> places_;
};

// Which of `words` is the first spelling of its flag. Found by sorting
// rather than through a set of keys: a list may hold millions of flags.
std::vector<char> first_spellings(const WordPlaces& words) {
  std::vector<std::uint32_t> order(words.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto less = [&words](std::uint32_t a, std::uint32_t b) {
    const int c = compare_keys(words[a], words[b]);
    return c != 0 ? c < 0 : a < b;
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<char> first(words.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k)
    first[order[k]] = k == 0 || compare_keys(words[order[k - 1]], words[order[k]]) != 0;
  return first;
}

}  // namespace

std::optional<std::string_view> system_flag(std::string_view flag) {
  for (std::string_view f : kSystemFlags)
    if (util::iequals_ascii(flag, f)) return f;
  return std::nullopt;
}

std::string flag_key(std::string_view flag) { return util::ascii_lower(flag); }

bool stays_one_flag(std::string_view item) {
  std::size_t words = 0;
  bool whole = false;
  for_each_unicode_word(item, [&](std::string_view w) { whole = ++words == 1 && w.size() == item.size(); });
  return whole;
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
  const WordPlaces words(flags);
  std::vector<char> kept = first_spellings(words);
  std::size_t used = 0;
  // The system flags take their room first, then the keywords; from the
  // first that does not fit on, none is kept.
  auto place = [&](std::size_t i) {
    const std::size_t need = words[i].size() + (used ? 1 : 0);
    if (out.no_room || used + need > room) {
      if (!out.no_room++) out.first_no_room = words[i];
      kept[i] = 0;
    } else {
      used += need;
    }
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!kept[i]) continue;
    if (!sendable_flag(words[i])) {
      out.refused.push_back(words[i]);
      kept[i] = 0;
    } else if (system_flag(words[i])) {
      place(i);
    }
  }
  for (std::size_t i = 0; i < words.size(); ++i)
    if (kept[i] && !system_flag(words[i])) place(i);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!kept[i]) continue;
    if (!out.flags.empty()) out.flags += ' ';
    out.flags += words[i];
  }
  return out;
}

std::optional<std::string> sendable_flag_list(std::string_view flags) {
  SendableFlags sendable = sendable_flags(flags, MAX_LINE_AHEAD_OF_LITERAL);
  if (!sendable.refused.empty() || sendable.no_room) return std::nullopt;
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
