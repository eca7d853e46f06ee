#include "util/substitution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace util {
namespace {

TEST(SubstitutionRuleParse, SplitsOldNewAndFlags) {
  struct Case {
    const char* rule;
    const char* pattern;
    const char* replacement;
    const char* flags;  // the flags that must be on, of "gims"
  } cases[] = {
      {"s/a/b/", "a", "b", ""},
      {"s/a/b/c/g", "a", "b/c", "g"},  // old ends at the first delimiter, new stretches
      {"s,a,,g", "a", "", "g"},
      {"s|a/b|c|", "a/b", "c", ""},
      {"s!x!y!i", "x", "y", "i"},
      {"s@x@y@ms", "x", "y", "ms"},
      {"s#a#b#gimsxe", "a", "b", "gims"},
      {"s/a/b/gx", "a", "b", "g"},
      {"s/\\//_/g", "\\", "/_", "g"},  // a backslash does not hide the delimiter
      {"s/.../$1$2/e", "...", "$1$2", ""},
  };
  for (const auto& c : cases) {
    std::optional<SubstitutionRule> r = parse_substitution_rule(c.rule);
    ASSERT_TRUE(r.has_value()) << c.rule;
    EXPECT_EQ(r->pattern, c.pattern) << c.rule;
    EXPECT_EQ(r->replacement, c.replacement) << c.rule;
    const std::string f = c.flags;
    EXPECT_EQ(r->global, f.find('g') != std::string::npos) << c.rule;
    EXPECT_EQ(r->caseless, f.find('i') != std::string::npos) << c.rule;
    EXPECT_EQ(r->multiline, f.find('m') != std::string::npos) << c.rule;
    EXPECT_EQ(r->dotall, f.find('s') != std::string::npos) << c.rule;
  }
}

TEST(SubstitutionRuleParse, RejectsOtherForms) {
  const char* bad[] = {
      "s//b/",     // old needs one character
      "s/a/b/q",   // unknown flag
      "s{a}{b}",   // braces are no delimiter
      "s/a/b",     // no closing delimiter
      "S/a/b/",    // upper-case s
      " s/a/b/",   // nothing may come before
      "s:a:b:",    // not one of the six delimiters
      "s/a\nb/c/",  // a line feed is not part of a rule
      "",
      "s",
  };
  for (const char* rule : bad) EXPECT_FALSE(parse_substitution_rule(rule).has_value()) << rule;
}

TEST(DollarRefs, OnlyDollarAndDigitOneToNineBecomeReferences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"$1X-$2$3", "\\1X-\\2\\3"}, {"$0", "$0"}, {"$x", "$x"}, {"$10", "\\10"},
      {"$", "$"},                  {"a$9", "a\\9"}, {"$$1", "$\\1"},
  };
  for (const auto& c : cases) EXPECT_EQ(dollar_refs_to_template(c.in), c.out) << c.in;
}

TEST(ApplyRegex, RewritesOrLeavesTheTextUnchanged) {
  const std::string catastrophic = std::string(40, 'a') + "b";
  struct Case {
    const char* rule;
    std::string text;
    std::string expected;
  } cases[] = {
      {"s/a/b/", "aaa", "baa"},
      {"s/a/b/g", "aaa", "bbb"},
      {"s/A/b/gi", "aA", "bb"},
      {"s/A/b/g", "aA", "ab"},
      {"s/^x/y/g", "x\nx", "y\nx"},
      {"s/^x/y/gm", "x\nx", "y\ny"},
      {"s/a.b/X/", "a\nb", "a\nb"},
      {"s/a.b/X/s", "a\nb", "X"},
      {"s/a b/X/x", "a b", "X"},  // x changes nothing: the blank still counts
      {"s/\\./_/g", "a.b.c", "a_b_c"},
      {"s/(\\w+)@(\\w+)/$2 at $1/", "joe@host", "host at joe"},
      {"s/(a)(b)?/[$2]/", "a", "[]"},  // a group that did not take part is empty
      {"s/a/$0/", "a", "$0"},
      {"s/a/$x/", "a", "$x"},
      {"s/a/\\n/", "a", "\n"},
      {"s/a/b/c/g", "aa", "b/cb/c"},
      {"s/INBOX\\.(.*)/Archive\\/$1/", "INBOX.Sent", "Archive\\/Sent"},
      {"s/^(?i)inbox$/Main/", "INBOX", "Main"},
      {"s/\\A(.*?)\\.old//", "x.old.old", ".old"},
      {"s/é/e/g", "caf\xe9 été \xff", "caf\xe9 ete \xff"},  // stray bytes survive
      // Failures: the text comes back as it was.
      {"s/(a)/$10/", "a", "a"},  // group 10 does not exist
      {"s/a/$2/", "a", "a"},
      {"s/a/\\q/", "a", "a"},
      {"s/(/x/", "(", "("},
      {"s//b/", "a", "a"},
      {"s/a/b/q", "a", "a"},
      {"s{a}{b}", "a", "a"},
      {"s/(a+)+$/x/", catastrophic, catastrophic},
      {"not a rule", "a", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_regex(c.rule, c.text), c.expected) << c.rule;
}

TEST(ApplyRegex, CompiledRuleGivesTheSameResults) {
  EXPECT_FALSE(Substitution::compile("s/(/x/").has_value());
  EXPECT_FALSE(Substitution::compile("s/a/$2/").has_value());
  std::optional<Substitution> sub = Substitution::compile("s/(\\d+)/<$1>/g");
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->apply("a1b22"), "a<1>b<22>");
  EXPECT_EQ(sub->apply("none"), "none");
}

// The rule that strips flags some servers refuse.
const char* const kBuggyFlagsRule =
    R"(s/\\RECEIPTCHECKED|\\JUNK|\\Indexed|\\X-EON-HAS-ATTACHMENT|\\UNSEEN|\\ATTACHED|\\X-HAS-ATTACH|\\FORWARDED|\\FORWARD|\\X-FORWARDED|\\\$FORWARDED|\\PRIORITY|\\READRCPT//gi)";

TEST(BuggyFlagsRule, RemovesBackslashedFlagNamesInAnyCase) {
  struct Case {
    const char* flags;
    const char* expected;
  } cases[] = {
      {R"(\Seen \Junk $Forwarded)", R"(\Seen  $Forwarded)"},
      {R"(\Seen \junk \Unseen \Forwarded \X-Forwarded \$Forwarded \Priority \Indexed)", "\\Seen       "},
      {R"(\ReceiptChecked \X-EON-Has-Attachment \X-Has-Attach \Attached \ReadRcpt \Forward)", "     "},
      {R"(\Answered \Flagged $Junk Junk)", R"(\Answered \Flagged $Junk Junk)"},
      {R"(\JunkRecorded \Forwardly)", "Recorded ly"},  // names are not whole words
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_regex(kBuggyFlagsRule, c.flags), c.expected) << c.flags;
}

// The rule that disarms read-receipt requests, written with "#" delimiters.
const char* const kReadReceiptRule =
    R"(s#\A((?:[^\n]+\r\n)+|)(^Disposition-Notification-To:[^\n]*\n)(\r?\n|.*\n\r?\n)#$1X-$2$3#ims)";

TEST(ReadReceiptRule, RenamesTheHeaderLineOnlyInTheHeader) {
  struct Case {
    std::string message;
    std::string expected;
  } cases[] = {
      {"From: a@x\r\nDisposition-Notification-To: a@x\r\nSubject: hi\r\n\r\nbody\r\n",
       "From: a@x\r\nX-Disposition-Notification-To: a@x\r\nSubject: hi\r\n\r\nbody\r\n"},
      {"Disposition-Notification-To: a@x\r\nFrom: a@x\r\n\r\nbody\r\n",
       "X-Disposition-Notification-To: a@x\r\nFrom: a@x\r\n\r\nbody\r\n"},
      {"From: a@x\r\nDisposition-Notification-To: a@x\r\n\r\nbody\r\n",
       "From: a@x\r\nX-Disposition-Notification-To: a@x\r\n\r\nbody\r\n"},
      {"From: a@x\r\ndisposition-notification-to: a@x\r\n\r\n",
       "From: a@x\r\nX-disposition-notification-to: a@x\r\n\r\n"},
      // Only in the body, or not at all: untouched.
      {"From: a@x\r\n\r\nDisposition-Notification-To: a@x\r\n\r\nmore\r\n",
       "From: a@x\r\n\r\nDisposition-Notification-To: a@x\r\n\r\nmore\r\n"},
      {"From: a@x\r\nSubject: hi\r\n\r\nbody\r\n", "From: a@x\r\nSubject: hi\r\n\r\nbody\r\n"},
      // A body in another 8-bit character set keeps its bytes.
      {"From: a@x\r\nDisposition-Notification-To: a@x\r\nSubject: hi\r\n\r\ncaf\xe9\r\n\xff\r\n",
       "From: a@x\r\nX-Disposition-Notification-To: a@x\r\nSubject: hi\r\n\r\ncaf\xe9\r\n\xff\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_regex(kReadReceiptRule, c.message), c.expected) << c.message;
}

}  // namespace
}  // namespace util
