/*
 * Gives byte-level ASCII helpers, which never consult the locale, along with UTF-8 decoding and
 * encoding. utf8_step is the single decoder. utf8_replace_invalid, utf8_char_len and utf8_length
 * all walk text through it, and pad_left and pad_right measure width with utf8_length. first_line
 * reads raw bytes up to the first line end and passes them through utf8_replace_invalid.
 */
#include "util/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace util {

namespace {

// Plain arithmetic on 'a'-'z' and 'A'-'Z', so bytes above 0x7F are never touched.
char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_ascii_space(char c) { return c != '\0' && ASCII_SPACE.find(c) != std::string_view::npos; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_char(c);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_ascii_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (true) {
    // Skips a run of blanks, then takes the word up to the next blank or the end; min turns npos
    // into s.size(). For example, "  ab c " gives "ab" and "c".
    i = s.find_first_not_of(ASCII_SPACE, i);
    if (i == std::string_view::npos) break;
    const std::size_t end = std::min(s.find_first_of(ASCII_SPACE, i), s.size());
    words.push_back(s.substr(i, end - i));
    i = end;
  }
  return words;
}

std::string_view trim_ascii(std::string_view s) {
  const std::size_t b = s.find_first_not_of(ASCII_SPACE);
  // Empty or all-blank input gives an empty view. Otherwise a non-blank exists, so
  // find_last_not_of cannot return npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ASCII_SPACE) - b + 1);
}

std::string_view rstrip_ascii(std::string_view s) {
  const std::size_t e = s.find_last_not_of(ASCII_SPACE);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

int base64_value(char c) {
  // For example, 'a' is 26 and '9' is 61; the padding '=' gives -1.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads one character at `i`; an invalid sequence is as long as the longest
// prefix of a well-formed one (at least one byte).
Utf8Step utf8_step(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true, b};
  // Lead bytes 0x80-0xC1 and 0xF5-0xFF start no well-formed sequence, so they fall to the one-byte
  // invalid case.
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  uint32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    // Narrowing the range of the first continuation byte rules out overlong forms, and for F4 it
    // caps code points at U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  for (std::size_t j = 1; j <= need; ++j) {
    // A sequence cut short reports as invalid the bytes read so far. For example, "\xE2\x82" at
    // the end gives len 2.
    if (i + j >= s.size()) return {j, false, 0};
    const auto c = static_cast<unsigned char>(s[i + j]);
    if (c < lo || c > hi) return {j, false, 0};
    // Only the second byte has a narrowed range; the later ones accept the full 80-BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  // For example, E2 82 AC builds cp as 0x2, then 0x82, then 0x20AC, with len 3.
  return {need + 1, true, cp};
}

void append_utf8(std::string& out, uint32_t cp) {
  // The range decides the byte count. For example, 0xE9 is below 0x800 and becomes C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string first_line(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string line;
  char buf[4096];
  bool done = false;
  // Reads in 4096-byte chunks until a line end or end of file, retrying reads cut short by a
  // signal. Any other read error gives "", even after part of the line has been read.
  while (!done) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    for (ssize_t k = 0; k < n; ++k) {
      // A lone CR ends the line, so for CR LF the scan stops at the CR.
      if (buf[k] == '\n' || buf[k] == '\r') {
        done = true;
        break;
      }
      line += buf[k];
    }
  }
  ::close(fd);
  // Decoding happens only after the whole line is gathered, so a character split across two reads
  // is still decoded.
  return utf8_replace_invalid(line);
}

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step st = utf8_step(s, i);
    if (st.valid)
      out.append(s, i, st.len);
    else
      out += "\xEF\xBF\xBD";
    i += st.len;
  }
  return out;
}

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  Utf8Step st = utf8_step(s, i);
  return st.valid ? st.len : 0;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len = utf8_char_len(s, i);
    // An invalid byte advances by one and counts as one character. So "\xE2\x82" counts 2, while
    // utf8_replace_invalid turns it into one U+FFFD.
    i += len ? len : 1;
  }
  return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = utf8_length(s);
  // The width is counted in characters, not bytes. For example, "é" padded to 3 gets two blanks.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  std::size_t n = utf8_length(s);
  std::string out = n < width ? std::string(width - n, ' ') : std::string();
  out.append(s);
  return out;
}

}  // namespace util
