/*
 * Text helpers for the run: byte counts in binary or decimal units, names made fit for file names
 * and hosts, IMAP modified UTF-7 folder names, control characters escaped for logs, and local
 * dates. Size texts from strings go through parse_number first, then size_text picks a row of a
 * unit table. Modified UTF-7 decoding turns each "&...-" run into base64 with "," read as "/",
 * decodes it leniently and reads the bytes as UTF-16BE. Encoding gathers characters outside
 * printable ASCII into runs and writes them back the same way.
 */
#include "engine/run/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/run/logging.hpp"
#include "util/text.hpp"
#include "util/strfmt.hpp"

namespace tidewell {


namespace {

// A decimal number as written by people and programs: optional blanks and
// sign, digits with an optional point, an optional exponent.
std::optional<double> parse_number(std::string_view t) {
  // The sign is taken by hand because std::from_chars refuses a leading "+". Example: " -1.5e3 "
  // trims to "-1.5e3", from_chars reads 1500, and -1500 is returned.
  t = util::trim_ascii(t);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::size_t i = 0, mantissa_digits = 0;
  while (i < t.size() && util::is_ascii_digit(t[i])) ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && util::is_ascii_digit(t[i])) ++i, ++mantissa_digits;
  }
  // A lone point, a second sign, or words such as "inf" and "nan" that from_chars would accept
  // have no digits here and fail.
  if (mantissa_digits == 0) return std::nullopt;
  bool exp_negative = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
    std::size_t exp_digits = 0;
    while (i < t.size() && util::is_ascii_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Any trailing text, such as "12 KB", makes the whole text unreadable.
  if (i != t.size()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (end != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::nullopt;
  // Out of range: too small reads as 0, too large as infinite (then "NA").
  if (ec == std::errc::result_out_of_range) value = exp_negative ? 0.0 : HUGE_VAL;
  return negative ? -value : value;
}

struct Unit {
  double below;  // absolute values under this use the row
  double divisor;
  const char* word;
};

// The loop stops at the last row, so that row's bound is never tested. Example, decimal 1500: 1500
// is not under 1e3 but is under 1e6, so 1500 / 1e3 gives "1.500 KB".
std::string size_text(double n, const Unit* units, std::size_t count) {
  if (!std::isfinite(n)) return "NA";
  const double a = std::fabs(n);
  std::size_t row = 0;
  while (row + 1 < count && !(a < units[row].below)) ++row;
  const Unit& u = units[row];
  if (u.divisor == 1) {
    // Whole bytes, halves to even (the current rounding mode of printf).
    std::string s = util::strfmt("%.0f", n);
    // Values from -0.5 up to 0 print as "-0"; shown as plain "0".
    if (s == "-0") s = "0";
    return s + " " + u.word;
  }
  return util::strfmt("%.3f %s", n / u.divisor, u.word);
}

constexpr double K = 1024.0;
// There is no bytes row: 512 gives "0.500 KiB". Each bound is 1000 of the row's unit, so 1,024,000
// bytes moves on to MiB and reads "0.977 MiB".
const Unit kBinUnits[] = {
    {1000 * K, K, "KiB"},
    {1000 * K * K, K * K, "MiB"},
    {1000 * K * K * K, K * K * K, "GiB"},
    {1000 * K * K * K * K, K * K * K * K, "TiB"},
    {0, K * K * K * K * K, "PiB"},
};

// The MB to TB bounds sit half a thousandth of the unit under the next power
// of 1000, where three decimals would read 1000.000.
const Unit kDecUnits[] = {
    {1e3, 1, "bytes"},   {1e6, 1e3, "KB"},        {999'999'500.0, 1e6, "MB"},
    {999'999'500e3, 1e9, "GB"}, {999'999'500e6, 1e12, "TB"}, {0, 1e15, "PB"},
};

// Lenient base64: characters outside the alphabet are dropped; "=" ends the
// data once a group holds two characters or more; a group left incomplete
// without its padding fails.
std::optional<std::string> base64_decode_lenient(std::string_view in) {
  // quad counts the characters seen in the current group of four; left holds the bits not yet
  // written out. Example "QQ==": the two Q give the byte 0x41 ("A"), and the second "=" makes quad
  // plus pads reach 4, so "A" is returned.
  std::string out;
  int quad = 0, pads = 0;
  uint32_t left = 0;
  for (char ch : in) {
    if (ch == '=') {
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    int v = util::base64_value(ch);
    if (v < 0) continue;
    switch (quad) {
      case 0:
        left = static_cast<uint32_t>(v);
        quad = 1;
        break;
      case 1:
        out += static_cast<char>((left << 2) | (static_cast<uint32_t>(v) >> 4));
        left = static_cast<uint32_t>(v) & 0x0F;
        quad = 2;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (static_cast<uint32_t>(v) >> 2));
        left = static_cast<uint32_t>(v) & 0x03;
        quad = 3;
        break;
      default:
        out += static_cast<char>((left << 6) | static_cast<uint32_t>(v));
        quad = 0;
        break;
    }
  }
  // Input ended inside a group without enough "=" to finish it.
  if (quad != 0) return std::nullopt;
  return out;
}

// UTF-16 big-endian bytes to UTF-8; nullopt for an odd length or a
// surrogate without its partner.
std::optional<std::string> utf16be_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    // A low surrogate with no high surrogate before it.
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The partner needs two more bytes, at i + 2 and i + 3.
      if (i + 3 >= bytes.size()) return std::nullopt;
      uint32_t lo = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    util::append_utf8(out, u);
  }
  return out;
}

// Modified UTF-7 writes "/" as "," and leaves out the padding, so both are restored before
// decoding. Any byte above 0x7F fails the run. Example "AOk" becomes "AOk=", which decodes to the
// bytes 00 E9, that is U+00E9.
std::optional<std::string> decode_shifted_run(std::string_view run) {
  std::string b64;
  for (char c : run) {
    if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
    b64 += c == ',' ? '/' : c;
  }
  while (b64.size() % 4 != 0) b64 += '=';
  std::optional<std::string> bytes = base64_decode_lenient(b64);
  if (!bytes) return std::nullopt;
  return utf16be_to_utf8(*bytes);
}

// Each code point is written as UTF-16BE, with a surrogate pair above U+FFFF. The bytes are then
// cut into 6-bit groups using the alphabet with "," for "/", with no padding, between "&" and "-".
// Example: U+00E9 gives 00 E9, written as "&AOk-".
void encode_shifted_run(const std::vector<uint32_t>& cps, std::string& out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string bytes;
  for (uint32_t cp : cps) {
    auto put16 = [&bytes](uint32_t u) {
      bytes += static_cast<char>(u >> 8);
      bytes += static_cast<char>(u & 0xFF);
    };
    if (cp >= 0x10000) {
      put16(0xD800 + ((cp - 0x10000) >> 10));
      put16(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put16(cp);
    }
  }
  out += '&';
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // The last 2 or 4 leftover bits are filled with zero bits to make one more character.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  out += '-';
}

}  // namespace

std::string bytes_display_bin(double n) { return size_text(n, kBinUnits, std::size(kBinUnits)); }

// Absent or unreadable text gives "NA" without reaching size_text.
std::string bytes_display_bin(const std::optional<std::string>& n) {
  if (!n) return "NA";
  std::optional<double> v = parse_number(*n);
  return v ? bytes_display_bin(*v) : "NA";
}

std::string bytes_display_dec(double n) { return size_text(n, kDecUnits, std::size(kDecUnits)); }

std::string bytes_display_dec(const std::optional<std::string>& n) {
  if (!n) return "NA";
  std::optional<double> v = parse_number(*n);
  return v ? bytes_display_dec(*v) : "NA";
}

// Each valid one-byte character is checked against the list. Any other valid character becomes one
// "_"; for invalid bytes, utf8_step's length sets how many "_" are written. Example: "a:é" gives
// "a__".
std::string filter_forbidden_chars(const std::optional<std::string>& s) {
  if (!s) return "";
  static constexpr std::string_view kForbidden = "*|?:\"<>'\\ &\t\r\n";
  std::string out;
  out.reserve(s->size());
  for (std::size_t i = 0; i < s->size();) {
    util::Utf8Step st = util::utf8_step(*s, i);
    if (st.valid && st.len == 1) {
      char c = (*s)[i];
      out += kForbidden.find(c) != std::string_view::npos ? '_' : c;
    } else {
      // One "_" per character; a stray byte counts as one character.
      out.append(st.valid ? 1 : st.len, '_');
    }
    i += st.len;
  }
  return out;
}

std::optional<std::string> slash_to_underscore(const std::optional<std::string>& s) {
  if (!s || s->empty()) return s;
  std::string out = *s;
  for (char& c : out)
    if (c == '/') c = '_';
  return out;
}


// stat follows links, so a link to a readable regular file is read too; access checks readability
// before the file is opened.
std::string first_line_or_string(const std::optional<std::string>& value) {
  if (!value || value->empty()) return "please, give a value";
  struct stat st {};
  if (::stat(value->c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(value->c_str(), R_OK) == 0) {
    logger().info(util::strfmt("Reading first line of file %s", value->c_str()));
    return util::first_line(*value);
  }
  return *value;
}

// Blanks and slashes are removed anywhere in the name, not only at its ends: "host /x" gives
// "hostx".
std::optional<std::string> sanitize_host(const std::optional<std::string>& host) {
  if (!host || host->empty()) return host;
  std::string out;
  for (char c : *host)
    if (c != ' ' && c != '/') out += c;
  return out;
}

// "&-" stands for a literal "&", and an "&" with no later "-" is kept as it is. Example
// "Entw&APw-rfe": the run "APw" decodes to U+00FC, giving "Entwürfe".
std::string imap_utf7_decode(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t dash = s.find('-', i + 1);
    if (dash == std::string_view::npos) {
      out += '&';
      ++i;
      continue;
    }
    if (dash == i + 1) {
      out += '&';
    } else {
      std::optional<std::string> run = decode_shifted_run(s.substr(i + 1, dash - i - 1));
      // One bad run returns the whole input rather than a name that is partly decoded.
      if (!run) return std::string(s);
      out += *run;
    }
    i = dash + 1;
  }
  return out;
}

// Printable ASCII passes through, with "&" written as "&-". Every other character, control
// characters included, joins the pending run, which is written when the next printable character
// comes or at the end.
std::string imap_utf7_encode(std::string_view s) {
  std::string out;
  std::vector<uint32_t> pending;  // characters of the shifted run being built
  for (std::size_t i = 0; i < s.size();) {
    util::Utf8Step st = util::utf8_step(s, i);
    uint32_t cp = st.valid ? st.cp : 0xFFFD;
    i += st.len;
    if (cp >= 0x20 && cp <= 0x7E) {
      if (!pending.empty()) {
        encode_shifted_run(pending, out);
        pending.clear();
      }
      out += cp == '&' ? std::string("&-") : std::string(1, static_cast<char>(cp));
    } else {
      pending.push_back(cp);
    }
  }
  if (!pending.empty()) encode_shifted_run(pending, out);
  return out;
}

std::string jux_utf8(std::string_view s) {
  std::string decoded = imap_utf7_decode(s);
  if (decoded == s) return "[" + std::string(s) + "]";
  return "[" + std::string(s) + "] = [" + decoded + "]";
}

// ASCII controls other than tab are escaped; CR and LF get their own short forms. Valid multi-byte
// characters are copied whole, except U+0080..U+009F. A byte that starts no valid character is
// escaped only when it lies in 0x80..0x9F. Example: "\xC2\x9B" is written as "\x9b", while "é"
// stays.
std::string escape_controls(std::string_view s) {
  auto is_control = [](unsigned char c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f); };
  auto hex = [](std::string& out, unsigned char c) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[c >> 4];
    out += digits[c & 0xf];
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\r') out += "\\r";
      else if (c == '\n') out += "\\n";
      else if (c != '\t' && is_control(c)) hex(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = util::utf8_char_len(s, i);
    if (len == 0) {
      // A byte outside any character: C1 range bytes would still reach an
      // 8-bit terminal as controls.
      if (is_control(c)) hex(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F.
    if (len == 2 && c == 0xc2 && is_control(static_cast<unsigned char>(s[i + 1]))) {
      hex(out, static_cast<unsigned char>(s[i + 1]));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}






namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Outside this range the platform's local-time conversion may fail.
constexpr double kEarliestTime = 0;
constexpr double kLatestTime = 253402300799;  // 9999-12-31 23:59:59 UTC

}  // namespace

// +infinity maps to the latest time, while -infinity and NaN map to the earliest. Example: -5 is
// clamped to 0, the epoch.
std::tm local_tm(double seconds) {
  if (!std::isfinite(seconds)) seconds = seconds > 0 ? kLatestTime : kEarliestTime;
  seconds = std::clamp(seconds, kEarliestTime, kLatestTime);
  auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string rfc2822_date(double seconds) {
  std::tm tm = local_tm(seconds);
  // tm_gmtoff is the offset east of UTC in seconds, turned into minutes here. Example: 3600 gives
  // "+0100"; -16200 gives -270, shown as "-0430".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The "% 7" and "% 12" keep both name tables in bounds.
  return util::strfmt("%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday % 7], tm.tm_mday,
                      kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                      off % 60);
}

}  // namespace tidewell
