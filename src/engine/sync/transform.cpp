// What happens to a message between its fetch from host 1 and its append to
// host 2: skip patterns, substitution rules, filter commands, line wrapping.
#include "engine/sync/transform.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "contract/environment.hpp"
#include "engine/run/logging.hpp"
#include "util/regex.hpp"
#include "util/strfmt.hpp"
#include "engine/run/text.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

// ---------------------------------------------------------------- filters

FilterRun run_filter_command(const std::string& command, std::string_view input, const FilterLimits& limits) {
  util::SpawnSpec launch;
  launch.argv = {"/bin/sh", "-c", command};
  launch.env = contract::child_environment();
  launch.in = util::SpawnSpec::In::Pipe;
  launch.out = util::SpawnSpec::Out::Pipe;
  launch.err = util::SpawnSpec::Out::Null;
  // A group of its own so a filter past its time limit is ended with all it
  // started; a Cancel in the front-end ends the whole session, this group too.
  launch.group = util::SpawnSpec::Group::Own;
  FilterRun run = util::run(launch, input, limits);
  if (run.outcome != FilterRun::Outcome::exited) run.output.clear();
  return run;
}

// ---------------------------------------------------------------- wrapping

namespace {

// Invalid bytes travel through the wrapper as lone surrogates, which no
// valid UTF-8 decodes to, and turn back into the same bytes on the way out.
constexpr char32_t kRawByteBase = 0xDC00;

std::u32string decode_keep_raw(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = util::utf8_char_len(s, i);
    auto b = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      out.push_back(kRawByteBase + b);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : (b & (0xFFu >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void encode_keep_raw(std::u32string_view s, std::string& out) {
  for (char32_t c : s) {
    if (c >= kRawByteBase + 0x80 && c <= kRawByteBase + 0xFF) {
      out.push_back(static_cast<char>(c - kRawByteBase));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// Length of the line boundary starting at byte i, 0 when none does: LF, CR,
// CR LF, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029.
std::size_t boundary_len(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  switch (at(i)) {
    case '\r': return at(i + 1) == '\n' ? 2 : 1;
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E: return 1;
    case 0xC2: return at(i + 1) == 0x85 ? 2 : 0;
    case 0xE2: return at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9) ? 3 : 0;
    default: return 0;
  }
}

bool is_letter(char32_t c) { return c == U'_' || (c < 0xD800 || c > 0xDFFF ? u_isalpha(static_cast<UChar32>(c)) : false); }

struct Span {
  std::size_t b, e;
  std::size_t size() const { return e - b; }
};

// Words and runs of blanks; a word is also cut after a hyphen that has two
// letters (or letter, hyphen, letter) before it and a letter pair (perhaps
// hyphenated) after it, as in "well-|known".
std::vector<Span> split_chunks(const std::u32string& t) {
  auto letter_at = [&](std::size_t k, std::size_t lo, std::size_t hi) { return k >= lo && k < hi && is_letter(t[k]); };
  std::vector<Span> chunks;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t j = i;
    if (t[i] == U' ') {
      while (j < t.size() && t[j] == U' ') ++j;
      chunks.push_back({i, j});
      i = j;
      continue;
    }
    while (j < t.size() && t[j] != U' ') ++j;
    std::size_t start = i;
    for (std::size_t k = i + 1; k + 1 < j; ++k) {
      if (t[k] != U'-') continue;
      bool before = (k >= i + 2 && letter_at(k - 2, i, j) && letter_at(k - 1, i, j)) ||
                    (k >= i + 3 && letter_at(k - 3, i, j) && t[k - 2] == U'-' && letter_at(k - 1, i, j));
      bool after = letter_at(k + 1, i, j) &&
                   (letter_at(k + 2, i, j) || (k + 3 < j && t[k + 2] == U'-' && letter_at(k + 3, i, j)));
      if (before && after) {
        chunks.push_back({start, k + 1});
        start = k + 1;
      }
    }
    chunks.push_back({start, j});
    i = j;
  }
  return chunks;
}

bool blank_chunk(const std::u32string& t, Span s) {
  for (std::size_t k = s.b; k < s.e; ++k)
    if (t[k] != U' ') return false;
  return true;
}

// The greedy wrap of one line's content into pieces of at most `width`.
std::vector<std::u32string> wrap_content(std::u32string_view content, std::size_t width) {
  std::u32string t;
  std::size_t col = 0;
  for (char32_t c : content) {
    if (c == U'\t') {
      std::size_t pad = 8 - col % 8;
      t.append(pad, U' ');
      col += pad;
      continue;
    }
    bool ws = c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U' ';
    t.push_back(ws ? U' ' : c);
    ++col;
  }

  std::vector<Span> chunks = split_chunks(t);
  std::vector<std::u32string> pieces;
  std::size_t ci = 0;
  while (ci < chunks.size()) {
    std::vector<Span> cur;
    std::size_t cur_len = 0;
    if (!pieces.empty() && blank_chunk(t, chunks[ci])) ++ci;
    while (ci < chunks.size() && cur_len + chunks[ci].size() <= width) {
      cur_len += chunks[ci].size();
      cur.push_back(chunks[ci++]);
    }
    if (ci < chunks.size() && chunks[ci].size() > width) {
      // A word longer than any piece: fill the room left, preferably up to
      // a hyphen with something other than hyphens before it.
      Span& chunk = chunks[ci];
      std::size_t room = width - cur_len;
      std::size_t end = room;
      if (chunk.size() > room) {
        for (std::size_t h = room; h-- > 1;) {
          if (t[chunk.b + h] != U'-') continue;
          bool other = false;
          for (std::size_t k = chunk.b; k < chunk.b + h; ++k) other = other || t[k] != U'-';
          if (other) end = h + 1;
          break;
        }
      }
      cur.push_back({chunk.b, chunk.b + end});
      cur_len += end;
      chunk.b += end;
    }
    if (!cur.empty() && blank_chunk(t, cur.back())) cur.pop_back();
    if (!cur.empty()) pieces.emplace_back(t.substr(cur.front().b, cur.back().e - cur.front().b));
  }
  return pieces;
}

}  // namespace

std::optional<std::string> wrap_long_lines(std::string_view text, int64_t width) {
  if (width <= 0) return std::nullopt;
  const auto limit = static_cast<std::size_t>(width);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    std::size_t blen = 0;
    while (j < text.size() && (blen = boundary_len(text, j)) == 0) ++j;
    std::size_t line_end = j + blen;  // one past the boundary
    // The CR/LF run at the end is the line end; any other boundary stays
    // in the content.
    std::size_t content_end = line_end;
    while (content_end > i && (text[content_end - 1] == '\r' || text[content_end - 1] == '\n')) --content_end;
    std::string_view content = text.substr(i, content_end - i);
    if (util::utf8_length(content) <= limit) {
      out.append(text.substr(i, line_end - i));
    } else {
      std::vector<std::u32string> pieces = wrap_content(decode_keep_raw(content), limit);
      if (pieces.empty()) pieces.emplace_back();
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (p) out.push_back('\n');
        encode_keep_raw(pieces[p], out);
      }
      out.append(text.substr(content_end, line_end - content_end));
    }
    i = line_end;
  }
  return out;
}

// ---------------------------------------------------------------- the steps

std::optional<std::string> Tidewell::_transform_message(std::string raw, const std::string& uid,
                                                        const std::string& folder) {
  auto has = [](const OptList& list) { return list && !list->empty(); };

  if (has(args.skipmess)) {
    std::string text = util::utf8_replace_invalid(raw);
    for (const auto& pattern : *args.skipmess) {
      std::optional<util::Regex> re = util::Regex::compile(pattern);
      if (!re) continue;
      if (re->found(text)) {
        pr("msg " + folder + "/" + uid + " skipped by --skipmess");
        ++counters.nb_msg_skipped;
        return std::nullopt;
      }
    }
  }

  // The message is taken over, not copied: it can be large.
  std::string msg = std::move(raw);

  // The rules work on the bytes as UTF-8 text; bytes that are not valid
  // UTF-8 match nothing and stay as they were.
  if (has(args.regexmess))
    for (const auto& rule : *args.regexmess) msg = _apply_regex(msg, rule);

  if (has(args.pipemess)) {
    for (const auto& command : *args.pipemess) {
      // A message the filter drops is not copied: a failure the run counts.
      const std::string dropped = "msg " + folder + "/" + uid + " not copied";
      FilterRun run = run_filter_command(command, msg);
      if (run.outcome != FilterRun::Outcome::exited) {
        errors_incr(util::strfmt("pipemess error %s: %s (%s)", command.c_str(), run.error.c_str(), dropped.c_str()));
        return std::nullopt;
      }
      if (run.status != 0 || run.output.empty()) {
        std::string why = run.status != 0 ? "exit status " + std::to_string(run.status) : std::string("no output");
        errors_incr(util::strfmt("pipemess command failed: %s (%s: %s)", command.c_str(), dropped.c_str(), why.c_str()));
        return std::nullopt;
      }
      msg = std::move(run.output);
    }
  }

  if (args.maxlinelength && *args.maxlinelength != 0) {
    if (std::optional<std::string> wrapped = wrap_long_lines(msg, *args.maxlinelength)) msg = std::move(*wrapped);
  }
  return msg;
}

}  // namespace tidewell
