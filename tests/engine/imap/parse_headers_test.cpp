// Header blocks turned into field maps: folding, repeated and case-merged
// fields, Unicode line boundaries, white space and upper-casing.
#include <gtest/gtest.h>

#include "engine/imap/imap_connection.hpp"

namespace tidewell {
namespace {

// Each case runs one header text through ImapConnection::_parse_headers and compares the whole
// map, so a case lists every key the parser must produce and no others; names come out
// upper-cased, and each key holds its values in the order the field lines arrive, as the repeated
// Received and case-differing Message-Id cases show.
TEST(ParseHeaders, Table) {
  struct Case {
    // Shown by SCOPED_TRACE, so a failed comparison names its case.
    const char* name;
    std::string text;
    // An empty map is what the empty text must give.
    HeaderFieldMap expected;
  };
  // In "folded twice", "one" plus the folds "two  " and "   three" gives "one two three": each
  // fold joins with one blank and trailing blanks are stripped, while the white-space-only fold
  // case keeps a single trailing blank.
  const Case cases[] = {
      {"empty text", "", {}},
      {"one field, header end", "Message-Id: <a@b>\r\n\r\n", {{"MESSAGE-ID", {"<a@b>"}}}},
      {"folded twice",
       "Subject: one\r\n\ttwo  \r\n   three\r\n",
       {{"SUBJECT", {"one two three"}}}},
      {"repeated field, fold extends the second",
       "Received: from a\r\nReceived: from b\r\n by c\r\n",
       {{"RECEIVED", {"from a", "from b by c"}}}},
      {"names differing in case share a key",
       "Message-Id: <1@x>\r\nMESSAGE-ID: <2@x>\r\n",
       {{"MESSAGE-ID", {"<1@x>", "<2@x>"}}}},
      {"only the first colon separates", "Date: Mon, 1 Jan 2024 10:11:12 +0000\n",
       {{"DATE", {"Mon, 1 Jan 2024 10:11:12 +0000"}}}},
      {"empty value keeps the key", "X-Empty:\r\nX-Blank:   \r\n", {{"X-EMPTY", {""}}, {"X-BLANK", {""}}}},
      {"name stripped", "  Subject  : hi\r\n", {{"SUBJECT", {"hi"}}}},
      {"leading white space before any field, no colon: skipped", "  lost\r\nA: 1\r\n", {{"A", {"1"}}}},
      {"line without colon leaves the current field", "A: 1\r\ngarbage\r\n more\r\n", {{"A", {"1 more"}}}},
      {"fold after an empty name is a field line when it has a colon",
       ": x\r\n  B: 2\r\n   c\r\n",
       {{"", {"x"}}, {"B", {"2 c"}}}},
      {"fold after an empty name without colon is skipped", ": x\r\n  nothing\r\n", {{"", {"x"}}}},
      {"white-space-only fold appends a blank", "A: 1\r\n \r\n", {{"A", {"1 "}}}},
      {"bare CR and LF", "A: 1\rB: 2\nC: 3", {{"A", {"1"}}, {"B", {"2"}}, {"C", {"3"}}}},
      {"vertical tab, form feed and separators break lines",
       "A: 1\vB: 2\fC: 3\x1c" "D: 4\x1d" "E: 5\x1e" "F: 6",
       {{"A", {"1"}}, {"B", {"2"}}, {"C", {"3"}}, {"D", {"4"}}, {"E", {"5"}}, {"F", {"6"}}}},
      {"NEL, LINE and PARAGRAPH SEPARATOR break lines",
       "A: 1\xc2\x85" "B: 2\xe2\x80\xa8" "C: 3\xe2\x80\xa9" "D: 4",
       {{"A", {"1"}}, {"B", {"2"}}, {"C", {"3"}}, {"D", {"4"}}}},
      {"no-break space is white space (stripped, starts a fold)",
       "A: \xc2\xa0x\xc2\xa0\r\n\xe3\x80\x80y\r\n",
       {{"A", {"x y"}}}},
      {"unit separator is text, not a line break", "A: 1\x1f" "2\r\n", {{"A", {"1\x1f" "2"}}}},
      {"unit separator is white space like in fingerprints", "A:\x1f" "1\x1f\r\n\x1f" "2\r\n",
       {{"A", {"1 2"}}}},
      {"full upper-casing of names", "stra\xc3\x9f" "e: x\r\n\xc3\xa9t\xc3\xa9: y\r\n",
       {{"STRASSE", {"x"}}, {"\xc3\x89T\xc3\x89", {"y"}}}},
      {"values keep their case", "Subject: MiXed\r\n", {{"SUBJECT", {"MiXed"}}}},
      {"invalid UTF-8 becomes U+FFFD", "Subject: caf\xe9 \xff\xfe!\r\n",
       {{"SUBJECT", {"caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd!"}}}},
  };
  // The cases share no state, so one parser result cannot leak into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets every case report, not just the first that fails.
    EXPECT_EQ(ImapConnection::_parse_headers(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tidewell
