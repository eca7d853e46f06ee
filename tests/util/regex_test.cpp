/*
 * Checks the regex wrapper: compiling with an error text, searching with flags and offsets, group
 * offsets, and a distinct failure when the engine's limit is hit. It also covers search and
 * substitution in invalid UTF-8, global replacement with counts and empty matches, callback
 * replacement, and the replacement template's escapes and errors. Most tests compile through
 * must_compile, then call search, match, found, substitute or replace on the result.
 */
#include "util/regex.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace util {
namespace {

// When a pattern does not compile, records a non-fatal failure and returns "(?!)", a lookahead
// that can never match, so the test goes on and its later checks fail on their own.
Regex must_compile(const std::string& pattern, unsigned flags = 0) {
  std::string error;
  std::optional<Regex> re = Regex::compile(pattern, flags, &error);
  if (!re) ADD_FAILURE() << "pattern " << pattern << " does not compile: " << error;
  return re ? *re : *Regex::compile("(?!)");
}

TEST(RegexCompile, BadPatternsGiveTheReasonInsteadOfARegex) {
  // Unbalanced groups, a reversed range, a leading quantifier, a repeated group name, a reversed
  // count, a lone backslash and a byte that is not UTF-8 must each fail with an error naming an
  // offset.
  const char* bad[] = {"a(b", "a)", "[z-a]", "*a", "(?<n>a)(?<n>b)", "a{2,1}", "\\", "x\xff"};
  for (const char* pattern : bad) {
    std::string error;
    EXPECT_FALSE(Regex::compile(pattern, 0, &error).has_value()) << pattern;
    EXPECT_NE(error.find("at offset"), std::string::npos) << pattern << ": " << error;
  }
  EXPECT_FALSE(Regex::compile("(").has_value());  // the reason is optional
}

TEST(RegexSearch, FlagsAndNativeSyntax) {
  struct Case {
    const char* pattern;
    unsigned flags;
    std::string subject;
    std::optional<std::string> found;  // text of the whole match, or no match
  } cases[] = {
      {"abc", 0, "xABCx", std::nullopt},
      {"abc", Regex::Caseless, "xABCx", "ABC"},
      {"(?i)abc", 0, "xABCx", "ABC"},
      {"été", Regex::Caseless, "ÉTÉ", "ÉTÉ"},
      {"^b", 0, "a\nb", std::nullopt},
      {"^b", Regex::Multiline, "a\nb", "b"},
      {"a$", 0, "a\nb", std::nullopt},
      {"a$", Regex::Multiline, "a\nb", "a"},
      {"a$", 0, "xa\n", "a"},  // before a final line feed
      {"a.b", 0, "a\nb", std::nullopt},
      {"a.b", Regex::DotAll, "a\nb", "a\nb"},
      {"a.b", 0, "a\rb", "a\rb"},  // only LF ends a line
      {"a b # comment", Regex::Extended, "ab", "ab"},
      {"a b", 0, "ab", std::nullopt},
      {"\\Ab", 0, "ab", std::nullopt},
      {"\\Aa", 0, "ab", "a"},
      {"a.*?c", 0, "abcbc", "abc"},
      {"a.*c", 0, "abcbc", "abcbc"},
      {"(?:ab)+", 0, "xababx", "abab"},
      {"\\w+", 0, "Grüße!", "Grüße"},
      {"\\d", 0, "x٣", "٣"},  // Unicode digits count
      {"", 0, "abc", ""},
  };
  for (const auto& c : cases) {
    Regex re = must_compile(c.pattern, c.flags);
    // Each row is checked through search's status, and a matching row also through found, which
    // must agree with it.
    SearchResult r = re.search(c.subject);
    if (!c.found) {
      EXPECT_EQ(r.status, MatchStatus::NoMatch) << c.pattern << " in " << c.subject;
      continue;
    }
    ASSERT_EQ(r.status, MatchStatus::Matched) << c.pattern << " in " << c.subject;
    EXPECT_EQ(r.match.group(), *c.found) << c.pattern;
    EXPECT_TRUE(re.found(c.subject));
  }
}

TEST(RegexSearch, GroupsAreOffsetsAndUnsetGroupsAreMarked) {
  Regex re = must_compile("(a)(x)?(?<last>b)");
  // group_count leaves out group 0 while match.size() counts it; the named group is numbered by
  // its place, 3.
  EXPECT_EQ(re.group_count(), 3u);
  EXPECT_EQ(re.group_number("last"), 3u);
  EXPECT_FALSE(re.group_number("nope").has_value());
  SearchResult r = re.search("zzab");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.match.size(), 4u);
  EXPECT_EQ(r.match.start(), 2u);
  EXPECT_EQ(r.match.end(), 4u);
  EXPECT_EQ(r.match.start(1), 2u);
  EXPECT_FALSE(r.match.has(2));
  EXPECT_EQ(r.match.start(2), RegexMatch::npos);
  EXPECT_EQ(r.match.group(2), "");
  EXPECT_EQ(r.match.group(3), "b");
  EXPECT_FALSE(r.match.has(9));
}

TEST(RegexSearch, OffsetKeepsContextAndAnchoredMatchStartsThere) {
  Regex lookbehind = must_compile("(?<=a)b");
  // The search starts at 1 but still sees the "a" at 0, so the lookbehind passes there; from 2,
  // the next "b" with an "a" before it is at 3.
  SearchResult r = lookbehind.search("abab", 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.match.start(), 1u);
  r = lookbehind.search("abab", 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.match.start(), 3u);

  EXPECT_FALSE(must_compile("\\Ab").search("ab", 1));  // \A is the subject's start only
  EXPECT_FALSE(must_compile("b").search("ab", 5));     // past the end: no match, no crash

  Regex b = must_compile("b");
  // match is anchored at its offset: "b" fails at 0 of "ab" and matches at 1.
  EXPECT_FALSE(b.match("ab"));
  ASSERT_TRUE(b.match("ab", 1));
  EXPECT_EQ(b.match("ab", 1).match.start(), 1u);
}

TEST(RegexLimits, RunawayBacktrackingFailsDistinctlyFromNoMatch) {
  std::string subject(40, 'a');
  subject += 'b';
  // Nested quantifiers on 40 "a"s before a "b" backtrack exponentially, so the search hits the
  // engine's limit and reports Failed with an error text; the bool conversion and found both treat
  // this as no success.
  Regex re = must_compile("(a+)+$");
  SearchResult r = re.search(subject);
  EXPECT_EQ(r.status, MatchStatus::Failed);
  EXPECT_FALSE(r.error.empty());
  EXPECT_FALSE(r);
  EXPECT_FALSE(re.found(subject));

  // A failed substitution returns the subject unchanged with a count of 0.
  SubstituteResult s = re.substitute(subject, "x");
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.text, subject);
  EXPECT_EQ(s.count, 0u);

  // The same pattern still works where it can decide.
  EXPECT_EQ(re.substitute("aaa", "x").text, "x");
}

TEST(RegexInvalidUtf8, SubjectsAreSearchedAndUntouchedBytesSurvive) {
  const std::string latin1 = "caf\xe9 \xff\xfe";
  SearchResult r = must_compile("f").search(latin1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.match.start(), 2u);
  // An invalid byte is no character: "." does not match it.
  EXPECT_FALSE(must_compile("f.\\s").found(latin1));
  // The end of a subject that ends in stray bytes is still its end.
  r = must_compile("$").search(latin1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r.match.start(), latin1.size());
  EXPECT_FALSE(must_compile("\\A\\xff").found(latin1));

  // In these rows only valid UTF-8 counts as a character: a lone "\xe9" is not "é" and ends a \w
  // run, and empty matches fall between characters or stray bytes, never inside a multi-byte
  // character.
  struct Case {
    const char* pattern;
    const char* tpl;
    std::string subject;
    std::string expected;
  } cases[] = {
      {"a", "y", "a\xff" "a\xc3", "y\xff" "y\xc3"},
      {"é", "e", "caf\xe9 été \xff", "caf\xe9 ete \xff"},
      {"\\w+", "<\\g<0>>", "ab\xe9\xe9" "cd", "<ab>\xe9\xe9<cd>"},
      {"", "-", "\xff", "-\xff-"},
      {"", "-", "é", "-é-"},  // empty matches never split a character
      {"x*", "-", "\xe9x\xe9", "-\xe9--\xe9-"},
      {"", "-", "\xff\xfe", "-\xff-\xfe-"},
      {"$", "!", "a\xff", "a\xff!"},
      {"(?m)^", "> ", "\xe9\nx\n", "> \xe9\n> x\n"},
  };
  for (const auto& c : cases) {
    SubstituteResult s = must_compile(c.pattern).substitute(c.subject, c.tpl);
    EXPECT_TRUE(s.ok) << c.pattern << ": " << s.error;
    EXPECT_EQ(s.text, c.expected) << c.pattern;
  }
}

// A max_count of 0 replaces every match. An empty match may directly follow a non-empty one: "x*"
// on "abxd" matches empty at 0 and 1, "x" at 2, then empty at 3 and 4, five in all; "a|" on "ab"
// matches "a", then empty at 1 and 2.
TEST(RegexReplace, EmptyMatchesAndCounts) {
  struct Case {
    const char* pattern;
    std::string subject;
    std::size_t max_count;
    std::string expected;
    std::size_t count;
  } cases[] = {
      {"x*", "abxd", 0, "-a-b--d-", 5},
      {"x*", "abxd", 1, "-abxd", 1},
      {"x", "axbxc", 1, "a-bxc", 1},
      {"x", "axbxc", 2, "a-b-c", 2},
      {"x", "axbxc", 0, "a-b-c", 2},
      {"", "", 0, "-", 1},
      {"q", "abc", 0, "abc", 0},
      {"^", "a\nb", 0, "-a\nb", 1},
      {"(?m)^", "a\nb", 0, "-a\n-b", 2},
      {"a|", "ab", 0, "--b-", 3},
  };
  for (const auto& c : cases) {
    SubstituteResult s = must_compile(c.pattern).substitute(c.subject, "-", c.max_count);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.text, c.expected) << c.pattern << " max " << c.max_count;
    EXPECT_EQ(s.count, c.count) << c.pattern << " max " << c.max_count;
  }
}

TEST(RegexReplace, CallbackSeesEachMatch) {
  Regex re = must_compile("<(\\w+)>");
  // The callback appends the replacement to `out`; the match's own text is not copied, so each
  // "<..>" becomes its group in upper case.
  SubstituteResult s = re.replace("a <bc> d <ef>", [](const RegexMatch& m, std::string& out) {
    for (char c : m.group(1)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.text, "a BC d EF");
  EXPECT_EQ(s.count, 2u);
}

// With ten groups, "\10" is group 10, and in "\108" the 8 is literal. \g<1> lets a literal digit
// follow a group. Octal escapes give a code point written as UTF-8, so "\101" is "A" and "\377"
// (255) becomes two bytes.
TEST(ReplacementTemplate, ExpandsGroupsAndEscapes) {
  struct Case {
    const char* pattern;
    const char* tpl;
    const char* subject;
    std::string expected;
  } cases[] = {
      {"(b)", "[\\1]", "abc", "a[b]c"},
      {"(b)", "\\g<1>0", "abc", "ab0c"},
      {"(b)", "<\\g<0>>", "abc", "a<b>c"},
      {"(?P<mid>b)", "{\\g<mid>}", "abc", "a{b}c"},
      {"(?<mid>b)", "{\\g<mid>}", "abc", "a{b}c"},
      {"b", "\\n\\t\\\\\\r", "abc", "a\n\t\\\rc"},
      {"b", "\\a\\b\\f\\v", "abc", "a\a\b\f\vc"},
      {"b", "\\.\\$\\-", "abc", "a\\.\\$\\-c"},  // other non-letters keep the backslash
      {"b", "\\101\\0\\012", "abc", std::string("aA\0\nc", 5)},
      {"b", "\\377", "abc", "a\xc3\xbf" "c"},
      {"(a)|(b)", "[\\1\\2]", "b", "[b]"},  // an unset group is empty
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "\\10\\1", "abcdefghij", "ja"},
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "\\108", "abcdefghij", "j8"},
      {"b", "é$1", "abc", "aé$1c"},
      {"b", "", "abc", "ac"},
  };
  for (const auto& c : cases) {
    Regex re = must_compile(c.pattern);
    std::string error;
    std::optional<ReplacementTemplate> tpl = ReplacementTemplate::parse(c.tpl, re, &error);
    ASSERT_TRUE(tpl.has_value()) << c.tpl << ": " << error;
    EXPECT_EQ(re.replace(c.subject, *tpl).text, c.expected) << c.tpl;
  }
}

// Each template names a group the pattern lacks, is malformed, uses an escape letter with no
// meaning, ends in a backslash, or is an octal escape above 255. parse refuses each one with an
// error, and substitute leaves the subject as it was.
TEST(ReplacementTemplate, RejectsWhatCannotBeExpanded) {
  struct Case {
    const char* pattern;
    const char* tpl;
  } cases[] = {
      {"(b)", "\\2"},     {"(b)", "\\g<2>"}, {"(b)", "\\g<x>"},  {"(b)", "\\g<1"},
      {"(b)", "\\g1"},    {"(b)", "\\g<>"},  {"(b)", "\\q"},     {"(b)", "\\Z"},
      {"(b)", "tail\\"},  {"(b)", "\\400"},  {"(b)", "\\g<-1>"},
  };
  for (const auto& c : cases) {
    Regex re = must_compile(c.pattern);
    std::string error;
    EXPECT_FALSE(ReplacementTemplate::parse(c.tpl, re, &error).has_value()) << c.tpl;
    EXPECT_FALSE(error.empty()) << c.tpl;
    SubstituteResult s = re.substitute("abc", c.tpl);
    EXPECT_FALSE(s.ok) << c.tpl;
    EXPECT_EQ(s.text, "abc") << c.tpl;
  }
}

TEST(RegexValue, CopiesShareTheCompiledPattern) {
  std::optional<Regex> a = Regex::compile("b+", Regex::Caseless);
  ASSERT_TRUE(a);
  // The copy must keep working, Caseless flag included, after the original is destroyed.
  Regex copy = *a;
  a.reset();
  EXPECT_EQ(copy.pattern(), "b+");
  EXPECT_EQ(copy.search("aBBc").match.group(), "BB");
}

}  // namespace
}  // namespace util
