#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

// One match of a Regex: byte offsets of the whole match (group 0) and of
// each capturing group inside the subject it was found in. The views it
// hands out point into that subject, so it must outlive the match.
class RegexMatch {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // Number of slots: the capturing groups plus group 0.
  std::size_t size() const { return spans_.size(); }
  // True when group `i` took part in the match.
  bool has(std::size_t i) const { return i < spans_.size() && spans_[i].first != npos; }
  // Start and end offsets of group `i`; npos when it did not take part.
  std::size_t start(std::size_t i = 0) const { return has(i) ? spans_[i].first : npos; }
  std::size_t end(std::size_t i = 0) const { return has(i) ? spans_[i].second : npos; }
  // Text of group `i`; empty when it did not take part.
  std::string_view group(std::size_t i = 0) const;
  std::string_view subject() const { return subject_; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

enum class MatchStatus {
  Matched,
  NoMatch,
  Failed,  // the match or depth limit was hit, or the engine failed
};

// Outcome of one search: tells "no match" from "could not decide".
struct SearchResult {
  MatchStatus status = MatchStatus::NoMatch;
  RegexMatch match;   // set when Matched
  std::string error;  // set when Failed
  explicit operator bool() const { return status == MatchStatus::Matched; }
};

// Outcome of a substitution. On failure `text` is the subject unchanged.
struct SubstituteResult {
  bool ok = true;
  std::string text;
  std::size_t count = 0;  // replacements made
  std::string error;      // set when !ok
};

class ReplacementTemplate;

// A compiled regular expression (PCRE2, UTF-8 with Unicode properties, LF
// as the only newline). Subjects need not be valid UTF-8: invalid bytes
// match nothing, not even ".", and pass through substitutions untouched.
// Known PCRE2 traits there: \z and \Z also match right before such bytes,
// and ^ does not see a line start right before them. Every match runs
// under a match, depth and heap limit, so a runaway pattern fails instead of
// hanging. Cheap to copy; safe to share between threads.
class Regex {
 public:
  enum Flag : unsigned {
    Caseless = 1u << 0,
    Multiline = 1u << 1,  // ^ and $ also at every line break
    DotAll = 1u << 2,     // . also matches a line feed
    Extended = 1u << 3,   // white space and #-comments in the pattern ignored
  };

  // Compiles `pattern` with Flag bits `flags`. On failure returns nullopt and,
  // when `error` is given, stores "<reason> at offset <n>" in it.
  static std::optional<Regex> compile(std::string_view pattern, unsigned flags = 0,
                                      std::string* error = nullptr);

  const std::string& pattern() const { return pattern_; }
  // Number of capturing groups.
  std::size_t group_count() const;
  // Number of the group called `name`, or nullopt.
  std::optional<std::size_t> group_number(std::string_view name) const;

  // First match at or after byte `offset` (lookbehind still sees what lies
  // before it; \A only matches at offset 0).
  SearchResult search(std::string_view subject, std::size_t offset = 0) const;
  // A match that starts exactly at byte `offset`.
  SearchResult match(std::string_view subject, std::size_t offset = 0) const;
  // True when search() matches; a failed search counts as no match.
  bool found(std::string_view subject) const { return search(subject).status == MatchStatus::Matched; }

  // Appends the replacement of one match to `out`.
  using Replacer = std::function<void(const RegexMatch& m, std::string& out)>;

  // Replaces non-overlapping matches from left to right: all of them when
  // `max_count` is 0, else at most that many. An empty match right after a
  // previous match is allowed; one at the same place as an empty match is not.
  SubstituteResult replace(std::string_view subject, const Replacer& fn, std::size_t max_count = 0) const;
  SubstituteResult replace(std::string_view subject, const ReplacementTemplate& tpl,
                           std::size_t max_count = 0) const;
  // As above with a template text (see ReplacementTemplate); a bad template
  // is a failure.
  SubstituteResult substitute(std::string_view subject, std::string_view template_text,
                              std::size_t max_count = 0) const;

 private:
  struct Code;
  Regex() = default;
  SearchResult run(std::string_view subject, std::size_t offset, unsigned options) const;

  std::shared_ptr<const Code> code_;
  std::string pattern_;
};

// A replacement template, read once against the Regex it serves:
//   \1 .. \99 and \g<n> or \g<name>  the group's text (empty when unset);
//   \a \b \f \n \r \t \v \\         their characters; \0, \0o, \0oo and
//                                   three octal digits \ooo a character code;
//   \ before any other non-letter   kept as written, backslash included.
// A backslash before another ASCII letter, a trailing backslash or a
// reference to a group the pattern lacks makes the template invalid.
class ReplacementTemplate {
 public:
  static std::optional<ReplacementTemplate> parse(std::string_view text, const Regex& re,
                                                  std::string* error = nullptr);
  // Appends the expansion for `m` to `out`.
  void expand(const RegexMatch& m, std::string& out) const;

 private:
  struct Segment {
    std::string literal;
    std::size_t group = 0;
    bool is_group = false;
  };
  std::vector<Segment> segments_;
};

}  // namespace util
