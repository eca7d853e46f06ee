/*
 * Handles Unicode-aware blanks. for_each_char decodes UTF-8 with ICU's U8_NEXT and marks each code
 * point as space or not through is_unicode_space. That function counts general category Zs and the
 * bidi classes B, S and WS as space. Trimming and word splitting both build on this one walk and
 * work with byte offsets into the input. An ill-formed sequence is never a space, so it stays
 * inside words and inside trimmed text.
 */
#include "engine/run/unicode_space.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tidewell {
namespace {

// Walks `s` by code points, calling fn(start, end, is_space) for each;
// an invalid byte counts as one non-space character.
template <typename Fn>
void for_each_char(std::string_view s, Fn fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character, or past the bad bytes while setting c negative.
    U8_NEXT(bytes, i, length, c);
    fn(static_cast<std::size_t>(start), static_cast<std::size_t>(i), c >= 0 && is_unicode_space(static_cast<char32_t>(c)));
  }
}

}  // namespace

bool is_unicode_space(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  // Example: U+00A0 (no-break space) is Zs, a tab is bidi S, and a line feed is bidi B.
  if (u_charType(cp) == U_SPACE_SEPARATOR) return true;
  switch (u_charDirection(cp)) {
    case U_BLOCK_SEPARATOR:
    case U_SEGMENT_SEPARATOR:
    case U_WHITE_SPACE_NEUTRAL:
      return true;
    default:
      return false;
  }
}

std::string strip_unicode_space(std::string_view s) {
  // first stays npos for empty or all-space input, which then gives an empty string. Example "  ab
  // ": first is 2 and last is 4, giving "ab".
  std::size_t first = std::string_view::npos;
  std::size_t last = 0;
  for_each_char(s, [&](std::size_t start, std::size_t end, bool space) {
    if (space) return;
    if (first == std::string_view::npos) first = start;
    last = end;
  });
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, last - first));
}

// Words are maximal runs of non-space characters. They are passed as views into `s`, so they are
// valid only while `s` is.
void for_each_unicode_word(std::string_view s, const std::function<void(std::string_view)>& fn) {
  std::size_t word_start = std::string_view::npos;
  for_each_char(s, [&](std::size_t start, std::size_t, bool space) {
    if (space && word_start != std::string_view::npos) {
      fn(s.substr(word_start, start - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = start;
    }
  });
  if (word_start != std::string_view::npos) fn(s.substr(word_start));
}

std::vector<std::string> split_unicode_space(std::string_view s) {
  std::vector<std::string> words;
  for_each_unicode_word(s, [&words](std::string_view w) { words.emplace_back(w); });
  return words;
}

}  // namespace tidewell
