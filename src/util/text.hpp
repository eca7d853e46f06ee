#pragma once
// UTF-8 and small text helpers shared by both programs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// One step through UTF-8 text.
struct Utf8Step {
  std::size_t len;  // bytes of the character, or of the maximal invalid sequence
  bool valid;
  uint32_t cp;
};

// Reads one character at byte `i` of `s` (i < s.size()); an invalid sequence
// is as long as the longest prefix of a well-formed one (at least one byte).
Utf8Step utf8_step(std::string_view s, std::size_t i);

// Appends the UTF-8 form of code point `cp`.
void append_utf8(std::string& out, uint32_t cp);

// `s` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view s);

// Length in bytes of the well-formed UTF-8 character at byte `i` of `s`;
// 0 when none starts there.
std::size_t utf8_char_len(std::string_view s, std::size_t i);

// Number of characters (code points) in `s`; an invalid byte counts as one.
std::size_t utf8_length(std::string_view s);

// `s` followed by blanks up to `width` characters (never cut).
std::string pad_right(std::string_view s, std::size_t width);
// Blanks up to `width` characters, then `s` (never cut).
std::string pad_left(std::string_view s, std::size_t width);

// Blank, TAB, LF, CR, VT and FF: white space where no Unicode is meant.
inline constexpr std::string_view ASCII_SPACE = " \t\n\r\v\f";

// True for a character of ASCII_SPACE.
bool is_ascii_space(char c);
// True for '0' to '9'.
bool is_ascii_digit(char c);
// `s` with 'a'-'z' made 'A'-'Z'; every other byte unchanged.
std::string ascii_upper(std::string_view s);
// `s` with 'A'-'Z' made 'a'-'z'; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// True when `a` and `b` differ at most in the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);
// The words of `s` split at runs of ASCII white space; no empty words
// (views into `s`).
std::vector<std::string_view> split_ascii_space(std::string_view s);
// `s` without ASCII white space at both ends (a view into `s`).
std::string_view trim_ascii(std::string_view s);
// `s` without ASCII white space at its end (a view into `s`).
std::string_view rstrip_ascii(std::string_view s);

// The value of one character of the standard base64 alphabet; -1 for any other.
int base64_value(char c);

// First line of the file at `path` without its line end (LF, CR or CR LF),
// invalid UTF-8 as U+FFFD; "" when the file cannot be read.
std::string first_line(const std::string& path);

}  // namespace util
