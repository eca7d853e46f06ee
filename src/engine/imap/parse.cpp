#include "engine/imap/parse.hpp"

#include "engine/imap/append_args.hpp"
#include "engine/run/text.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>


namespace tidewell {

namespace {

constexpr int kMaxDepth = 64;

// Where a parse reads from beyond the text itself. In a FETCH answer the
// literals' bytes are held apart: the text has each line with its literal
// marker and CRLF, and `held` the bytes that came after that CRLF, by the
// offset where they would stand. A literal is thus taken only by the value
// read at its own place, never by one that comes later on the wire.
struct Source {
  std::vector<std::size_t> held_at;  // ascending
  std::vector<std::string>* held = nullptr;
  std::size_t taken = 0;
  // A NUL inside quotes is kept, to be judged where the value is used: in a
  // FETCH answer a date that holds one costs the date, not the message.
  bool nul_in_quotes = false;
};

// What ends a bare word: the blank between values and the parentheses of a
// list. Nothing else is judged here; whether a word is a valid atom is
// is_atom's to say, where the word is used. A line end inside a word is
// read apart (see bare_word_at).
bool ends_word(char c) { return c == ' ' || c == '(' || c == ')'; }

// A quoted string or a literal starts at `pos`.
bool starts_string(std::string_view in, std::size_t pos) {
  if (pos >= in.size()) return false;
  if (in[pos] == '"' || in[pos] == '{') return true;
  return in[pos] == '~' && pos + 1 < in.size() && in[pos + 1] == '{';
}

ParseStatus quoted_at(std::string_view in, std::size_t& pos, std::string& out, const Source* src) {
  if (pos >= in.size()) return ParseStatus::need_more;
  if (in[pos] != '"') return ParseStatus::malformed;
  const bool nul_ok = src && src->nul_in_quotes;
  std::string text;
  for (std::size_t p = pos + 1; p < in.size(); ++p) {
    char c = in[p];
    if (c == '"') {
      out = std::move(text);
      pos = p + 1;
      return ParseStatus::ok;
    }
    if (c == '\r' || c == '\n' || (c == '\0' && !nul_ok)) return ParseStatus::malformed;
    if (c == '\\') {
      if (++p >= in.size()) return ParseStatus::need_more;
      c = in[p];
      if (c != '"' && c != '\\') return ParseStatus::malformed;
    }
    text += c;
  }
  return ParseStatus::need_more;
}

ParseStatus literal_at(std::string_view in, std::size_t& pos, std::string& out, Source* src) {
  std::size_t p = pos;
  if (p < in.size() && in[p] == '~') ++p;
  if (p >= in.size()) return ParseStatus::need_more;
  if (in[p] != '{') return ParseStatus::malformed;
  ++p;
  std::size_t digits = p;
  std::size_t n = 0;
  while (p < in.size() && util::is_ascii_digit(in[p])) {
    if (p - digits >= 18) return ParseStatus::malformed;
    n = n * 10 + static_cast<std::size_t>(in[p] - '0');
    ++p;
  }
  if (p < in.size() && p > digits && in[p] == '+') ++p;
  if (p >= in.size()) return ParseStatus::need_more;
  if (p == digits || in[p] != '}') return ParseStatus::malformed;
  ++p;
  if (p >= in.size()) return ParseStatus::need_more;
  if (in[p] != '\r') return ParseStatus::malformed;
  if (++p >= in.size()) return ParseStatus::need_more;
  if (in[p] != '\n') return ParseStatus::malformed;
  ++p;
  if (src && src->held) {
    // The bytes held for this very place, or none: a marker read anywhere
    // else is no literal of this answer.
    auto at = std::lower_bound(src->held_at.begin(), src->held_at.end(), p);
    if (at == src->held_at.end() || *at != p) return ParseStatus::malformed;
    std::string& bytes = (*src->held)[static_cast<std::size_t>(at - src->held_at.begin())];
    if (bytes.size() != n) return ParseStatus::malformed;
    out = std::move(bytes);
    ++src->taken;
    pos = p;
    return ParseStatus::ok;
  }
  if (in.size() - p < n) return ParseStatus::need_more;
  out.assign(in.substr(p, n));
  pos = p + n;
  return ParseStatus::ok;
}

ParseStatus string_at(std::string_view in, std::size_t& pos, std::string& out, Source* src) {
  if (pos >= in.size()) return ParseStatus::need_more;
  if (in[pos] == '"') return quoted_at(in, pos, out, src);
  if (in[pos] == '{' || in[pos] == '~') return literal_at(in, pos, out, src);
  return ParseStatus::malformed;
}

// A word whose line ends inside it, at `lf`: the line ended in a literal
// marker glued to the word (kw{3}). That literal stands in the word's place
// and is the word's own: the word is spelled up to the marker's end and
// ends after the literal's bytes, which no other value takes.
ParseStatus word_with_literal(std::string_view in, std::size_t& pos, std::size_t lf, std::string& out,
                              Source* src) {
  if (lf == pos || in[lf - 1] != '\r') return ParseStatus::malformed;
  const std::string_view spelled = in.substr(pos, lf - 1 - pos);
  const std::size_t open = spelled.rfind('{');
  if (open == std::string_view::npos || open == 0) return ParseStatus::malformed;
  std::size_t p = pos + open - (spelled[open - 1] == '~' ? 1 : 0);
  std::string ignored;
  ParseStatus st = literal_at(in, p, ignored, src);
  if (st != ParseStatus::ok) return st;
  out.assign(spelled);
  pos = p;
  return ParseStatus::ok;
}

ParseStatus bare_word_at(std::string_view in, std::size_t& pos, std::string& out, Source* src) {
  std::size_t p = pos;
  while (p < in.size() && !ends_word(in[p]) && in[p] != '\n') ++p;
  if (p < in.size() && in[p] == '\n') return word_with_literal(in, pos, p, out, src);
  if (p == pos) return pos >= in.size() ? ParseStatus::need_more : ParseStatus::malformed;
  out.assign(in.substr(pos, p - pos));
  pos = p;
  return ParseStatus::ok;
}

// Skips a "[...]" section at p (brackets do not nest; quoted strings and
// parenthesised field lists inside may hold blanks).
ParseStatus skip_section(std::string_view in, std::size_t& p) {
  ++p;  // '['
  while (p < in.size()) {
    char c = in[p];
    if (c == ']') {
      ++p;
      return ParseStatus::ok;
    }
    if (c == '\r' || c == '\n' || c == '[') return ParseStatus::malformed;
    if (c == '"') {
      std::string ignored;
      ParseStatus st = parse_quoted(in, p, ignored);
      if (st != ParseStatus::ok) return st;
      continue;
    }
    ++p;
  }
  return ParseStatus::need_more;
}

ParseStatus parse_value_at(std::string_view in, std::size_t& pos, Value& out, int depth, Source* src);

ParseStatus parse_list_at(std::string_view in, std::size_t& pos, Value& out, int depth, Source* src) {
  if (depth >= kMaxDepth) return ParseStatus::malformed;
  std::size_t p = pos + 1;  // '('
  Value list;
  list.kind = Value::Kind::list;
  for (;;) {
    while (p < in.size() && in[p] == ' ') ++p;
    if (p >= in.size()) return ParseStatus::need_more;
    if (in[p] == ')') {
      pos = p + 1;
      out = std::move(list);
      return ParseStatus::ok;
    }
    // Members are separated by blanks; bodies of a multipart structure follow each other directly.
    char prev = in[p - 1];
    if (!list.items.empty() && prev != ' ' && prev != ')') return ParseStatus::malformed;
    Value v;
    ParseStatus st = parse_value_at(in, p, v, depth + 1, src);
    if (st != ParseStatus::ok) return st;
    list.items.push_back(std::move(v));
  }
}

ParseStatus parse_value_at(std::string_view in, std::size_t& pos, Value& out, int depth, Source* src) {
  if (pos >= in.size()) return ParseStatus::need_more;
  char c = in[pos];
  if (c == '(') return parse_list_at(in, pos, out, depth, src);
  if (starts_string(in, pos)) {
    Value v;
    v.kind = c == '"' ? Value::Kind::quoted : Value::Kind::literal;
    ParseStatus st = string_at(in, pos, v.text, src);
    if (st == ParseStatus::ok) out = std::move(v);
    return st;
  }
  std::size_t p = pos;
  Value v;
  ParseStatus st = bare_word_at(in, p, v.text, src);
  if (st != ParseStatus::ok) return st;
  v.kind = util::iequals_ascii(v.text, "NIL") ? Value::Kind::nil : Value::Kind::atom;
  pos = p;
  out = std::move(v);
  return ParseStatus::ok;
}

}  // namespace

std::vector<std::string> response_texts(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& item : items) {
    if (!item) continue;
    if (!item->continues || out.empty()) out.emplace_back();
    std::string& text = out.back();
    text += item->line;
    if (item->literal) {
      text += "\r\n";
      text += *item->literal;
    }
  }
  return out;
}

ParseStatus parse_bare_word(std::string_view in, std::size_t& pos, std::string& out) {
  return bare_word_at(in, pos, out, nullptr);
}

ParseStatus parse_fetch_name(std::string_view in, std::size_t& pos, std::string& out) {
  std::size_t p = pos;
  // A name never runs over a line end: a marker glued to it is no item.
  while (p < in.size() && in[p] != '[' && in[p] != '\n' && !ends_word(in[p])) ++p;
  if (p < in.size() && in[p] == '\n') return ParseStatus::malformed;
  if (p > pos && p < in.size() && in[p] == '[') {
    ParseStatus st = skip_section(in, p);
    if (st != ParseStatus::ok) return st;
    if (p < in.size() && in[p] == '<') {
      ++p;
      std::size_t digits = p;
      while (p < in.size() && (util::is_ascii_digit(in[p]) || in[p] == '.')) ++p;
      if (p >= in.size()) return ParseStatus::need_more;
      if (p == digits || in[p] != '>') return ParseStatus::malformed;
      ++p;
    }
  }
  if (p == pos) return pos >= in.size() ? ParseStatus::need_more : ParseStatus::malformed;
  out.assign(in.substr(pos, p - pos));
  pos = p;
  return ParseStatus::ok;
}

ParseStatus parse_quoted(std::string_view in, std::size_t& pos, std::string& out) {
  return quoted_at(in, pos, out, nullptr);
}

ParseStatus parse_literal(std::string_view in, std::size_t& pos, std::string& out) {
  return literal_at(in, pos, out, nullptr);
}

ParseStatus parse_string(std::string_view in, std::size_t& pos, std::string& out) {
  return string_at(in, pos, out, nullptr);
}

ParseStatus parse_astring(std::string_view in, std::size_t& pos, std::string& out) {
  if (starts_string(in, pos)) return parse_string(in, pos, out);
  return parse_bare_word(in, pos, out);
}

ParseStatus parse_nstring(std::string_view in, std::size_t& pos, std::optional<std::string>& out) {
  if (starts_string(in, pos)) {
    std::string s;
    ParseStatus st = parse_string(in, pos, s);
    if (st == ParseStatus::ok) out = std::move(s);
    return st;
  }
  std::size_t p = pos;
  std::string word;
  ParseStatus st = parse_bare_word(in, p, word);
  if (st != ParseStatus::ok) return st;
  if (!util::iequals_ascii(word, "NIL")) return ParseStatus::malformed;
  pos = p;
  out.reset();
  return ParseStatus::ok;
}

ParseStatus parse_value(std::string_view in, std::size_t& pos, Value& out) {
  return parse_value_at(in, pos, out, 0, nullptr);
}

std::string value_text(const Value& v) {
  if (v.kind != Value::Kind::list) return v.text;
  std::string out = "(";
  for (std::size_t i = 0; i < v.items.size(); ++i) out += (i ? " " : "") + value_text(v.items[i]);
  return out + ")";
}

const Value* FetchMessage::find(std::string_view name) const {
  for (const auto& [key, value] : items) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

// A FETCH answer's FLAGS list, kept compact: a Value for each of millions
// of flags would take several times the line. Members that are one flag
// word each go, blank-separated, into `text`; the others stay items.
ParseStatus flag_list_at(std::string_view in, std::size_t& pos, Value& out, Source* src) {
  std::size_t p = pos + 1;  // '('
  Value list;
  list.kind = Value::Kind::list;
  list.text.reserve(in.size() - p);
  for (bool first = true;; first = false) {
    while (p < in.size() && in[p] == ' ') ++p;
    if (p >= in.size()) return ParseStatus::need_more;
    if (in[p] == ')') break;
    if (!first && in[p - 1] != ' ' && in[p - 1] != ')') return ParseStatus::malformed;
    Value v;
    ParseStatus st = parse_value_at(in, p, v, 1, src);
    if (st != ParseStatus::ok) return st;
    if (v.kind != Value::Kind::list && v.kind != Value::Kind::literal && stays_one_flag(v.text)) {
      list.text.append(list.text.empty() ? "" : " ").append(v.text);
    } else {
      list.items.push_back(std::move(v));
    }
  }
  pos = p + 1;
  out = std::move(list);
  return ParseStatus::ok;
}

ParseStatus fetch_at(std::string_view in, FetchMessage& out, Source& src) {
  std::size_t p = 0;
  std::uint64_t seq = 0;
  while (p < in.size() && util::is_ascii_digit(in[p])) {
    seq = seq * 10 + static_cast<std::uint64_t>(in[p] - '0');
    if (seq > 0xffffffffu) return ParseStatus::malformed;
    ++p;
  }
  if (p >= in.size()) return ParseStatus::need_more;
  if (p == 0 || in[p] != ' ') return ParseStatus::malformed;
  ++p;
  if (p >= in.size()) return ParseStatus::need_more;
  if (in[p] != '(') return ParseStatus::malformed;
  ++p;
  FetchMessage msg;
  msg.seq = static_cast<std::uint32_t>(seq);
  for (;;) {
    while (p < in.size() && in[p] == ' ') ++p;
    if (p >= in.size()) return ParseStatus::need_more;
    if (in[p] == ')') {
      ++p;
      break;
    }
    std::string name;
    ParseStatus st = parse_fetch_name(in, p, name);
    if (st != ParseStatus::ok) return st;
    if (p >= in.size()) return ParseStatus::need_more;
    if (in[p] != ' ') return ParseStatus::malformed;
    ++p;
    name = util::ascii_upper(name);
    Value v;
    if (name == "FLAGS" && p < in.size() && in[p] == '(') st = flag_list_at(in, p, v, &src);
    else st = parse_value_at(in, p, v, 0, &src);
    if (st != ParseStatus::ok) return st;
    msg.items.emplace_back(std::move(name), std::move(v));
  }
  while (p < in.size() && in[p] == ' ') ++p;
  if (p != in.size()) return ParseStatus::malformed;
  // Every literal of the answer went to the item where it stood.
  if (src.held && src.taken != src.held->size()) return ParseStatus::malformed;
  out = std::move(msg);
  return ParseStatus::ok;
}

}  // namespace

ParseStatus parse_fetch(std::string_view in, FetchMessage& out) {
  Source src;
  src.nul_in_quotes = true;
  return fetch_at(in, out, src);
}

std::vector<FetchMessage> fetch_messages(const std::vector<Item>& items) {
  std::vector<Item> copy = items;
  return fetch_messages(std::move(copy));
}

std::vector<FetchMessage> fetch_messages(std::vector<Item>&& items) {
  std::vector<FetchMessage> out;
  std::size_t i = 0;
  while (i < items.size()) {
    if (!items[i]) {
      ++i;
      continue;
    }
    // One response: its lines with their markers and CRLF, each literal's
    // bytes held apart at the place they came, and moved into the value
    // read there, so a message body is held once.
    std::string text;
    std::vector<std::string> held;
    Source src;
    src.held = &held;
    src.nul_in_quotes = true;
    do {
      DataItem& item = *items[i++];
      text += item.line;
      std::string().swap(item.line);
      if (item.literal) {
        text += "\r\n";
        src.held_at.push_back(text.size());
        held.push_back(std::move(*item.literal));
        item.literal.reset();
      }
    } while (i < items.size() && items[i] && items[i]->continues);
    FetchMessage msg;
    if (fetch_at(text, msg, src) == ParseStatus::ok) out.push_back(std::move(msg));
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> response_code(std::string_view text) {
  if (text.empty() || text[0] != '[') return std::nullopt;
  std::size_t close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = text.substr(1, close - 1);
  std::size_t sp = inner.find(' ');
  std::string name(inner.substr(0, sp));
  if (name.empty()) return std::nullopt;
  name = util::ascii_upper(name);
  std::string args = sp == std::string_view::npos ? std::string() : std::string(inner.substr(sp + 1));
  return std::make_pair(std::move(name), std::move(args));
}

// ---- Wire formats.

bool is_atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  static constexpr std::string_view kAtomSpecials = "(){%*\"\\]";
  return kAtomSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_atom(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_atom_char(c)) return false;
  return true;
}

std::string quote_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : util::base64_value(in[i + static_cast<std::size_t>(k)]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

namespace {
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool read_digits(std::string_view s, std::size_t& p, std::size_t count, int& out) {
  if (s.size() - p < count) return false;
  int v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!util::is_ascii_digit(s[p + k])) return false;
    v = v * 10 + (s[p + k] - '0');
  }
  p += count;
  out = v;
  return true;
}
}  // namespace

std::string format_internal_date(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                off / 60, off % 60);
  return buf;
}

std::optional<std::time_t> parse_internal_date(std::string_view s) {
  std::size_t p = 0;
  if (p < s.size() && s[p] == ' ') ++p;
  int day = 0;
  if (p + 1 < s.size() && util::is_ascii_digit(s[p]) && util::is_ascii_digit(s[p + 1])) {
    read_digits(s, p, 2, day);
  } else if (!read_digits(s, p, 1, day)) {
    return std::nullopt;
  }
  if (p >= s.size() || s[p++] != '-' || s.size() - p < 4) return std::nullopt;
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    if (util::iequals_ascii(s.substr(p, 3), kMonths[m])) month = m;
  }
  p += 3;
  if (month < 0 || s[p++] != '-') return std::nullopt;
  int year = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (!read_digits(s, p, 4, year)) return std::nullopt;
  if (p >= s.size() || s[p++] != ' ') return std::nullopt;
  if (!read_digits(s, p, 2, hh) || p >= s.size() || s[p++] != ':') return std::nullopt;
  if (!read_digits(s, p, 2, mm) || p >= s.size() || s[p++] != ':') return std::nullopt;
  if (!read_digits(s, p, 2, ss) || p >= s.size() || s[p++] != ' ') return std::nullopt;
  if (p >= s.size() || (s[p] != '+' && s[p] != '-')) return std::nullopt;
  int sign = s[p++] == '-' ? -1 : 1;
  if (!read_digits(s, p, 2, zh) || !read_digits(s, p, 2, zm) || p != s.size()) return std::nullopt;
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day < 1 || day > kDays[month] || hh > 23 || mm > 59 || ss > 60 || zm > 59) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 1 && day == 29 && !leap) return std::nullopt;
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
  std::int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss - sign * (zh * 3600 + zm * 60);
  return static_cast<std::time_t>(secs);
}

}  // namespace tidewell
