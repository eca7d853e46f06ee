/*
 * Runs PCRE2 over UTF-8 subjects that may hold invalid bytes. compile shares the compiled code
 * among copies and notes whether the pattern can match empty; run makes one bounded pcre2_match
 * and, for such patterns, also tries the stray-byte spots that PCRE2's scan passes over. replace
 * calls run repeatedly from the last match end, copying the gaps and letting a Replacer write each
 * replacement; ReplacementTemplate parses a template once into literal and group segments that
 * expand writes for each match.
 */
#include "util/regex.hpp"

// Selects PCRE2's 8-bit API for byte strings; it must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "util/strfmt.hpp"
#include "util/text.hpp"

namespace util {

namespace {

// Base budget of one match call; large subjects get more, so that a simple
// pattern over a big message is not cut short by linear backtracking.
constexpr uint64_t kMatchLimitBase = 10'000'000;
// Example: a 1 MiB subject gets 10,000,000 + 16 × 1,048,576 = 26,777,216 as its match and depth
// limit.
constexpr uint64_t kMatchLimitPerByte = 16;
// Backtracking memory of one match call, in KiB.
constexpr uint32_t kHeapLimitKiB = 256 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return strfmt("PCRE2 error %d", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// True when `s` ends inside or right after an invalid UTF-8 sequence.
bool ends_invalid(std::string_view s) {
  if (s.empty()) return false;
  // Steps back over at most three continuation bytes (10xxxxxx), never past byte 0, to where the
  // last character should begin; the end is invalid when utf8_char_len there differs from the
  // bytes left.
  std::size_t i = s.size() - 1;
  for (int back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++back) --i;
  return utf8_char_len(s, i) != s.size() - i;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool can_be_empty = false;  // the pattern may match the empty string
  ~Code() { pcre2_code_free(code); }
};

std::string_view RegexMatch::group(std::size_t i) const {
  if (!has(i)) return {};
  return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags, std::string* error) {
  // PCRE2_MATCH_INVALID_UTF lets invalid UTF-8 in a subject be matched past instead of failing the
  // call; PCRE2_UCP makes \d, \w and the like use Unicode properties.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & Caseless) options |= PCRE2_CASELESS;
  if (flags & Multiline) options |= PCRE2_MULTILINE;
  if (flags & DotAll) options |= PCRE2_DOTALL;
  if (flags & Extended) options |= PCRE2_EXTENDED;

  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!ctx) {
    if (error) *error = "out of memory";
    return std::nullopt;
  }
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);

  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   &errcode, &erroffset, ctx.get());
  if (!code) {
    if (error) *error = pcre2_message(errcode) + " at offset " + std::to_string(erroffset);
    return std::nullopt;
  }
  Regex re;
  auto holder = std::make_shared<Code>();
  holder->code = code;
  uint32_t min_length = 0;
  // MINLENGTH is a lower bound on the length of any match; 0 is taken as "may match empty", which
  // turns on the extra probing in run().
  pcre2_pattern_info(code, PCRE2_INFO_MINLENGTH, &min_length);
  holder->can_be_empty = min_length == 0;
  re.code_ = std::move(holder);
  re.pattern_ = std::string(pattern);
  return re;
}

std::size_t Regex::group_count() const {
  uint32_t n = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &n);
  return n;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
  std::string z(name);
  // pcre2 wants a NUL-terminated name, hence the copy; any negative result, such as an unknown
  // name, becomes nullopt.
  int n = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

SearchResult Regex::run(std::string_view subject, std::size_t offset, unsigned options) const {
  SearchResult result;
  if (offset > subject.size()) return result;

  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> mctx(
      pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  if (!md || !mctx) {
    result.status = MatchStatus::Failed;
    result.error = "out of memory";
    return result;
  }
  uint64_t limit = kMatchLimitBase + kMatchLimitPerByte * static_cast<uint64_t>(subject.size());
  // The setters take uint32_t, so the sum is capped, which first bites at a subject of about 268
  // million bytes; the same figure also serves as the depth limit.
  limit = std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max());
  pcre2_set_match_limit(mctx.get(), static_cast<uint32_t>(limit));
  pcre2_set_depth_limit(mctx.get(), static_cast<uint32_t>(limit));
  pcre2_set_heap_limit(mctx.get(), kHeapLimitKiB);

  auto subj = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // Runs one pcre2_match; on success the match goes into `result`.
  auto attempt = [&](std::size_t at, uint32_t opts) -> int {
    int rc = pcre2_match(code_->code, subj, subject.size(), at, opts, md.get(), mctx.get());
    // NOMATCH leaves `result` untouched; the probing loop below relies on that when a probe finds
    // nothing.
    if (rc == PCRE2_ERROR_NOMATCH) return rc;
    if (rc < 0) {
      result.status = MatchStatus::Failed;
      result.error = pcre2_message(rc);
      return rc;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    result.status = MatchStatus::Matched;
    result.match.subject_ = subject;
    result.match.spans_.assign(group_count() + 1, {RegexMatch::npos, RegexMatch::npos});
    // rc is the highest set pair + 1 (0: all pairs used); the rest stay unset.
    std::size_t used = rc == 0 ? pcre2_get_ovector_count(md.get()) : static_cast<std::size_t>(rc);
    for (std::size_t i = 0; i < used && i < result.match.spans_.size(); ++i)
      if (ov[2 * i] != PCRE2_UNSET) result.match.spans_[i] = {ov[2 * i], ov[2 * i + 1]};
    return rc;
  };

  int rc = attempt(offset, options);
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) return result;
  // An anchored call concerns the offset alone, and a pattern that needs at least one character
  // cannot match at a stray byte or at the end, so neither needs the probing below.
  if (!code_->can_be_empty || (options & PCRE2_ANCHORED)) return result;

  // The scan passes over stray bytes and over the end right after them, yet
  // an empty match may stand there like anywhere else: try those places that
  // lie before the match found (or all of them) one by one.
  const std::size_t stop = rc >= 0 ? result.match.start() : subject.size();
  // Spots are tried left to right and only before the match already found, so the first probe that
  // hits is the leftmost match; with no match, every spot up to and including the end is tried.
  std::size_t q = offset;
  while (q <= stop) {
    if (rc >= 0 && q == stop) break;
    // len 0 marks a stray byte at q; the end itself counts as skipped only when the subject ends
    // in an invalid sequence.
    std::size_t len = q < subject.size() ? utf8_char_len(subject, q) : 0;
    bool skipped = q < subject.size() ? len == 0 : ends_invalid(subject);
    if (skipped) {
      uint32_t opts = options | PCRE2_ANCHORED;
      // NOTEMPTY_ATSTART forbids an empty match only at the start offset, so at later spots it is
      // dropped, as a plain scan from offset would allow one there.
      if (q != offset) opts &= ~static_cast<uint32_t>(PCRE2_NOTEMPTY_ATSTART);
      // attempt overwrites result on a match, so it is saved; a hit counts only when it reports
      // its start at q, and an error ends the search.
      SearchResult before = result;
      int rc2 = attempt(q, opts);
      if (rc2 != PCRE2_ERROR_NOMATCH && (rc2 < 0 || result.match.start() == q)) return result;
      result = std::move(before);
    }
    // Moves by one character, or one byte for a stray byte; at the end len is 0 and q passes stop,
    // ending the loop.
    q += len == 0 ? 1 : len;
  }
  return result;
}

SearchResult Regex::search(std::string_view subject, std::size_t offset) const { return run(subject, offset, 0); }

SearchResult Regex::match(std::string_view subject, std::size_t offset) const {
  return run(subject, offset, PCRE2_ANCHORED);
}

// Example: pattern x* with a Replacer writing "-" turns abc into -a-b-c- (count 4) and xxa into
// --a- (count 3): the empty match at 2 right after xx is allowed.
SubstituteResult Regex::replace(std::string_view subject, const Replacer& fn, std::size_t max_count) const {
  SubstituteResult result;
  std::string out;
  std::size_t copied = 0;  // subject bytes before this are already in `out`
  std::size_t pos = 0;
  bool after_empty = false;
  while (max_count == 0 || result.count < max_count) {
    SearchResult r;
    if (after_empty) {
      // After an empty match, the next one may not be empty at the same
      // place: try a non-empty one there, else move on by one character
      // (or one stray byte) and search normally.
      r = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (r.status == MatchStatus::NoMatch) {
        if (pos >= subject.size()) break;
        // At least one byte, so a stray byte where utf8_char_len gives 0 cannot stall the loop.
        pos += std::max<std::size_t>(1, utf8_char_len(subject, pos));
        after_empty = false;
        continue;
      }
    } else {
      r = run(subject, pos, 0);
      if (r.status == MatchStatus::NoMatch) break;
    }
    const std::size_t s = r.match.start(), e = r.match.end();
    // A match starting in text already copied, or ending before it starts, would make the appends
    // below take the wrong range; like a failed match it fails the whole call, with the subject
    // unchanged and count 0.
    if (r.status == MatchStatus::Failed || s < copied || e < s) {
      result.ok = false;
      result.error = r.status == MatchStatus::Failed ? r.error : "match outside the search range";
      result.text = std::string(subject);
      result.count = 0;
      return result;
    }
    out.append(subject, copied, s - copied);
    fn(r.match, out);
    copied = e;
    ++result.count;
    pos = e;
    // Set only when this match was empty, so the next round first demands a non-empty match at the
    // same place.
    after_empty = s == e;
  }
  out.append(subject, copied, std::string_view::npos);
  result.text = std::move(out);
  return result;
}

SubstituteResult Regex::replace(std::string_view subject, const ReplacementTemplate& tpl,
                                std::size_t max_count) const {
  return replace(subject, [&tpl](const RegexMatch& m, std::string& out) { tpl.expand(m, out); }, max_count);
}

SubstituteResult Regex::substitute(std::string_view subject, std::string_view template_text,
                                   std::size_t max_count) const {
  std::string error;
  auto tpl = ReplacementTemplate::parse(template_text, *this, &error);
  if (!tpl) {
    SubstituteResult result;
    result.ok = false;
    result.text = std::string(subject);
    result.error = error;
    return result;
  }
  return replace(subject, *tpl, max_count);
}

std::optional<ReplacementTemplate> ReplacementTemplate::parse(std::string_view text, const Regex& re,
                                                              std::string* error) {
  ReplacementTemplate tpl;
  std::string literal;
  auto fail = [&](std::string why) -> std::optional<ReplacementTemplate> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  // Flushes any pending literal as its own segment before the group's, so "<\1>" becomes "<",
  // group 1, ">"; group 0, the whole match, is allowed.
  auto add_group = [&](std::size_t n) -> bool {
    if (n > re.group_count()) return false;
    if (!literal.empty()) tpl.segments_.push_back({std::move(literal), 0, false});
    literal.clear();
    tpl.segments_.push_back({std::string(), n, true});
    return true;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return fail("bad escape (end of template)");
    char e = text[i + 1];
    i += 2;
    if (e == 'g') {
      if (i >= text.size() || text[i] != '<') return fail("missing < after \\g");
      std::size_t close = text.find('>', i + 1);
      if (close == std::string_view::npos) return fail("missing >, unterminated group name");
      std::string_view name = text.substr(i + 1, close - i - 1);
      if (name.empty()) return fail("missing group name");
      i = close + 1;
      std::optional<std::size_t> n;
      // An all-digit name is a group number; the cap at 100000 keeps the sum from overflowing, and
      // any number above group_count fails in add_group anyway.
      if (std::all_of(name.begin(), name.end(), is_ascii_digit)) {
        n = 0;
        for (char d : name) {
          *n = *n * 10 + static_cast<std::size_t>(d - '0');
          if (*n > 100000) return fail("invalid group reference " + std::string(name));
        }
      } else {
        n = re.group_number(name);
        if (!n) return fail("unknown group name " + std::string(name));
      }
      if (!add_group(*n)) return fail("invalid group reference " + std::string(name));
    } else if (e == '0') {
      int value = 0;
      // \0 takes at most two more octal digits: \012 is code 10, \07 is 7, and \09 is code 0
      // followed by a literal 9.
      for (int k = 0; k < 2 && i < text.size() && is_octal(text[i]); ++k, ++i) value = value * 8 + (text[i] - '0');
      append_utf8(literal, static_cast<uint32_t>(value));
    } else if (is_ascii_digit(e)) {
      // One or two digits name a group; three octal digits are a character.
      std::size_t n = static_cast<std::size_t>(e - '0');
      if (i < text.size() && is_ascii_digit(text[i])) {
        char d2 = text[i];
        // Three octal digits make a character code: \101 is 65, while \400 is 256 and fails; \129
        // is group 12 then a literal 9, and \81 is group 81.
        if (is_octal(e) && is_octal(d2) && i + 1 < text.size() && is_octal(text[i + 1])) {
          int value = (e - '0') * 64 + (d2 - '0') * 8 + (text[i + 1] - '0');
          if (value > 0377) return fail("octal escape value outside of range 0-0o377");
          append_utf8(literal, static_cast<uint32_t>(value));
          i += 2;
          continue;
        }
        n = n * 10 + static_cast<std::size_t>(d2 - '0');
        ++i;
      }
      if (!add_group(n)) return fail("invalid group reference " + std::to_string(n));
    } else {
      switch (e) {
        case 'a': literal += '\a'; break;
        case 'b': literal += '\b'; break;
        case 'f': literal += '\f'; break;
        case 'n': literal += '\n'; break;
        case 'r': literal += '\r'; break;
        case 't': literal += '\t'; break;
        case 'v': literal += '\v'; break;
        case '\\': literal += '\\'; break;
        default:
          // Unknown letters are refused; any other character keeps its backslash, so "\." stays as
          // two characters.
          if (is_ascii_letter(e)) return fail(std::string("bad escape \\") + e);
          literal += '\\';
          literal += e;
      }
    }
  }
  if (!literal.empty()) tpl.segments_.push_back({std::move(literal), 0, false});
  return tpl;
}

void ReplacementTemplate::expand(const RegexMatch& m, std::string& out) const {
  for (const Segment& p : segments_) {
    if (p.is_group)
      out += m.group(p.group);
    else
      out += p.literal;
  }
}

}  // namespace util
