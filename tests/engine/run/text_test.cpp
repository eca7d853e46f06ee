/*
 * Pins the text helpers the engine uses for display and file names: byte counts in binary and
 * decimal units, file-name cleaning, reading a file's first line, IMAP modified UTF-7 folder
 * names, escaping of controls, UTF-8 repair and width, and RFC 2822 dates. Most tests run a table
 * through one function. The UTF-7 table is checked in both directions, so encode and decode must
 * agree on every pair. The FileText fixture writes raw bytes into its own temporary directory, so
 * line endings and invalid bytes reach the reader unchanged.
 */
#include "engine/run/text.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/run/logging.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace tidewell {
namespace {

TEST(BytesDisplay, BinaryUnits) {
  // The unit switches once the value reaches 1000 of the current unit, not 1024. For example, 1000
  // KiB shows as 0.977 MiB. KiB is the smallest unit and PiB the largest.
  const double kib = 1024, mib = kib * kib, gib = mib * kib, tib = gib * kib, pib = tib * kib;
  struct Case {
    double n;
    const char* text;
  } cases[] = {
      {0, "0.000 KiB"},
      {512, "0.500 KiB"},
      {1000 * kib - 1, "999.999 KiB"},
      {1000 * kib, "0.977 MiB"},
      {1000 * mib - 1, "1000.000 MiB"},
      {-2048, "-2.000 KiB"},
      {1.5 * gib, "1.500 GiB"},
      {1000 * gib, "0.977 TiB"},
      {3 * tib, "3.000 TiB"},
      {1000 * tib, "0.977 PiB"},
      {2048 * pib, "2048.000 PiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_display_bin(c.n), c.text) << c.n;
  // Integer counts go through their own overload and give the same text.
  EXPECT_EQ(bytes_display_bin(int64_t{1536}), "1.500 KiB");
}

TEST(BytesDisplay, DecimalUnits) {
  struct Case {
    double n;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {999, "999 bytes"},
      {2.5, "2 bytes"},      // halves go to the even neighbour
      {3.5, "4 bytes"},
      {999.5, "1000 bytes"},
      {-0.4, "0 bytes"},
      {-999, "-999 bytes"},
      {1000, "1.000 KB"},
      {999999, "999.999 KB"},
      {1000000, "1.000 MB"},
      {999999499, "999.999 MB"},
      {999999500, "1.000 GB"},
      {999999500000, "1.000 TB"},
      {999999500000000, "1.000 PB"},
      {-1500000, "-1.500 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_display_dec(c.n), c.text) << c.n;
}

// Texts are read as decimal numbers. Surrounding whitespace, a sign, a leading dot and an exponent
// are accepted. Trailing garbage, hex, an incomplete exponent, infinity and overflow give "NA", as
// does no text. Underflow is taken as 0.
TEST(BytesDisplay, TextsAreReadAsNumbers) {
  struct Case {
    std::optional<std::string> n;
    const char* bin;
    const char* dec;
  } cases[] = {
      {"1234", "1.205 KiB", "1.234 KB"},
      {"1.5e3", "1.465 KiB", "1.500 KB"},
      {" 2048\n", "2.000 KiB", "2.048 KB"},
      {"+512", "0.500 KiB", "512 bytes"},
      {"-2048", "-2.000 KiB", "-2.048 KB"},
      {".5", "0.000 KiB", "0 bytes"},
      {"1e-999", "0.000 KiB", "0 bytes"},
      {"abc", "NA", "NA"},
      {"", "NA", "NA"},
      {"12abc", "NA", "NA"},
      {"0x10", "NA", "NA"},
      {"1e", "NA", "NA"},
      {"inf", "NA", "NA"},
      {"1e999", "NA", "NA"},
      {std::nullopt, "NA", "NA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_display_bin(c.n), c.bin) << c.n.value_or("<none>");
    EXPECT_EQ(bytes_display_dec(c.n), c.dec) << c.n.value_or("<none>");
  }
}

// Each listed punctuation or whitespace character becomes one "_". Each non-ASCII character, and
// each byte that is not valid UTF-8, also becomes one "_". '/' and the other controls pass
// through.
TEST(FileNameCleaning, FilterForbiddenChars) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {"john.doe@example.com", "john.doe@example.com"},
      {"a:b c", "a_b_c"},
      {"*|?:\"<>'\\ &\t\r\n", "______________"},
      {"m\xc3\xbcller", "m_ller"},      // one character, one "_"
      {"\xf0\x9f\x98\x80x", "_x"},      // also beyond U+FFFF
      {"a\xff\xfe", "a__"},             // stray bytes: one each
      {"a/b\x01", "a/b\x01"},           // "/" and other control characters stay
      {std::nullopt, ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_forbidden_chars(c.in), c.out) << c.in.value_or("<none>");
}

TEST(FileNameCleaning, SlashToUnderscoreAndSanitizeHost) {
  EXPECT_EQ(slash_to_underscore("a/b/c"), "a_b_c");
  EXPECT_EQ(slash_to_underscore(""), "");
  EXPECT_EQ(slash_to_underscore(std::nullopt), std::nullopt);

  // sanitize_host drops every space and '/' anywhere in the name but keeps a tab. No text passes
  // through as none.
  EXPECT_EQ(sanitize_host(" imap.example.com /"), "imap.example.com");
  EXPECT_EQ(sanitize_host("im ap/x\t"), "imapx\t");
  EXPECT_EQ(sanitize_host(""), "");
  EXPECT_EQ(sanitize_host(std::nullopt), std::nullopt);
}

class FileText : public ::testing::Test {
 protected:
  // Binary mode writes the bytes as given, so CR and invalid bytes reach the file unchanged.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_ = testing::make_temp_dir("text");
};

TEST_F(FileText, FirstLineStopsAtAnyLineEnd) {
  struct Case {
    const char* name;
    std::string content;
    std::string line;
  } cases[] = {
      {"crlf", "tok3n\r\nsecond\r\n", "tok3n"},
      {"cr", "before\rafter", "before"},
      {"lf", "  blanks kept\t\nx", "  blanks kept\t"},
      {"noend", "only", "only"},
      {"empty", "", ""},
      {"blankfirst", "\nsecond", ""},
      {"bom", "\xef\xbb\xbfpw\n", "\xef\xbb\xbfpw"},
      {"latin1", "caf\xe9\n", "caf\xef\xbf\xbd"},
      {"long", std::string(10000, 'x') + "\n", std::string(10000, 'x')},
  };
  // The line ends at the first CR, LF or CRLF, and blanks are kept. A BOM stays in the line. A
  // byte that is not valid UTF-8 is replaced by the replacement character. A very long line comes
  // back whole.
  for (const auto& c : cases) EXPECT_EQ(util::first_line(write(c.name, c.content)), c.line) << c.name;
  // A missing file and a directory both give an empty line.
  EXPECT_EQ(util::first_line(dir_ + "/missing"), "");
  EXPECT_EQ(util::first_line(dir_), "");
}

TEST_F(FileText, FirstLineOrStringReadsOnlyReadableFiles) {
  std::vector<std::string> lines;
  logger().reset();
  logger().set_level(LogLevel::Info);
  logger().add_output([&lines](std::string_view l) { lines.emplace_back(l); });

  const std::string token = write("token.txt", "abc123\r\nrest\n");
  EXPECT_EQ(first_line_or_string(token), "abc123");
  ASSERT_EQ(lines.size(), 1u);
  // Reading a file logs one Info line that names it.
  EXPECT_EQ(lines[0], "Reading first line of file " + token);

  lines.clear();
  // A path that cannot be read as a file comes back as the value itself, with no log line. An
  // empty or missing value gives a fixed prompt text.
  EXPECT_EQ(first_line_or_string(dir_), dir_);
  EXPECT_EQ(first_line_or_string(dir_ + "/missing"), dir_ + "/missing");
  EXPECT_EQ(first_line_or_string("ya29.raw-token"), "ya29.raw-token");
  EXPECT_EQ(first_line_or_string(""), "please, give a value");
  EXPECT_EQ(first_line_or_string(std::nullopt), "please, give a value");
  if (geteuid() != 0) {  // root reads everything
    const std::string locked = write("locked.txt", "secret\n");
    // Mode 0 makes the file unreadable except for root, so the test skips this check when running
    // as root.
    chmod(locked.c_str(), 0);
    EXPECT_EQ(first_line_or_string(locked), locked);
  }
  EXPECT_TRUE(lines.empty());
  logger().reset();
}

// A run from '&' to '-' holds modified base64 of UTF-16. "&-" stands for '&', and a '&' with no
// closing '-' is plain text. If any run fails to decode, the whole name is returned as it was.
// Runs with padding that is not canonical are still decoded.
TEST(ImapUtf7, Decode) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Entw&APw-rfe", "Entwürfe"},
      {"&AOk-t&AOk-", "été"},
      {"&ZeVnLIqe-", "日本語"},
      {"&U,BTFw-", "台北"},
      {"&2D3eAA-", "\xf0\x9f\x98\x80"},  // surrogate pair
      {"a&-b", "a&b"},
      {"a&b", "a&b"},
      {"x&-&AOk-", "x&é"},
      {"&AOk", "&AOk"},             // no "-": plain text
      {"&AOk-&", "é&"},
      // Runs that do not decode: the whole name comes back.
      {"&A-", "&A-"},
      {"&AGEA-x", "&AGEA-x"},      // odd byte count
      {"&Jjo!-", "&Jjo!-"},
      {"ok&2D0-", "ok&2D0-"},      // lone high surrogate
      {"&3gA-", "&3gA-"},          // lone low surrogate
      {"&AOk\xc3\xa9-", "&AOk\xc3\xa9-"},  // non-ASCII inside a run
      // Not canonical, still decoded.
      {"&AGE-", "a"},
      {"&AOk=-", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(imap_utf7_decode(c.in), c.out) << c.in;
}

TEST(ImapUtf7, EncodeRoundTrips) {
  struct Case {
    const char* utf8;
    const char* utf7;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"été", "&AOk-t&AOk-"},
      {"日本語", "&ZeVnLIqe-"},
      {"台北", "&U,BTFw-"},
      {"a&b", "a&-b"},
      {"\xf0\x9f\x98\x80", "&2D3eAA-"},
      {"tab\there", "tab&AAk-here"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap_utf7_encode(c.utf8), c.utf7) << c.utf8;
    EXPECT_EQ(imap_utf7_decode(c.utf7), c.utf8) << c.utf7;
  }
  // An invalid byte is encoded as the replacement character.
  EXPECT_EQ(imap_utf7_encode("a\xff"), "a&,,0-");  // U+FFFD
}

// The decoded form is appended only when decoding changes the name. "a&b" decodes to itself, and
// "&A-" fails to decode, so both show only the bracketed original.
TEST(ImapUtf7, JuxUtf8) {
  EXPECT_EQ(jux_utf8("INBOX"), "[INBOX]");
  EXPECT_EQ(jux_utf8("Entw&APw-rfe"), "[Entw&APw-rfe] = [Entwürfe]");
  EXPECT_EQ(jux_utf8("a&b"), "[a&b]");
  EXPECT_EQ(jux_utf8("a&-b"), "[a&-b] = [a&b]");
  EXPECT_EQ(jux_utf8("&A-"), "[&A-]");
}

// C0 controls other than tab, DEL and the C1 controls become \xNN. A C1 control gets the same
// single escape whether it arrives as its two UTF-8 bytes or as one raw byte. Other bytes, even
// invalid ones like \xff, are left alone.
TEST(EscapeControls, ControlsBecomeTextAndTheRestStays) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain [Caf\xc3\xa9] \xe2\x82\xac", "plain [Caf\xc3\xa9] \xe2\x82\xac"},
      {"a\r\nETA: b", "a\\r\\nETA: b"},
      {"tab\tstays", "tab\tstays"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {std::string("\0", 1), "\\x00"},
      // U+009B (CSI) as UTF-8, and the lone byte an 8-bit terminal reads as CSI.
      {"\xc2\x9b" "2J", "\\x9b2J"},
      {"\x9b" "2J \xff", "\\x9b2J \xff"},
      // A decoded folder name can hold controls too.
      {jux_utf8("&AA0ACg-"), "[&AA0ACg-] = [\\r\\n]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_controls(in), want) << in;
}

// A truncated prefix of a valid sequence becomes one replacement. Bytes that can never begin a
// valid sequence, such as an encoded surrogate, an overlong form or a value above the Unicode
// range, become one replacement each.
TEST(Utf8ReplaceInvalid, MaximalInvalidSequencesBecomeOneReplacementEach) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain é 日本 \xf0\x9f\x98\x80", "plain é 日本 \xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82" "a", r + "a"},            // truncated sequence: one
      {"\xed\xa0\x80", r + r + r},          // encoded surrogate: none of it is valid
      {"\xf0\x80\x80", r + r + r},          // overlong
      {"\xc0\xaf", r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xe9", r},
  };
  for (const auto& c : cases) EXPECT_EQ(util::utf8_replace_invalid(c.in), c.out);
}

}  // namespace
}  // namespace tidewell

namespace tidewell {
namespace {

TEST(TextWidth, CountsCharactersNotBytes) {
  EXPECT_EQ(util::utf8_length(""), 0u);
  EXPECT_EQ(util::utf8_length("abc"), 3u);
  EXPECT_EQ(util::utf8_length("Entw\xC3\xBCrfe"), 8u);
  EXPECT_EQ(util::utf8_length("\xE6\x97\xA5\xE6\x9C\xAC"), 2u);
  // A byte that is not valid UTF-8 counts as one character. The padding helpers pad by this count
  // and never cut a longer text.
  EXPECT_EQ(util::utf8_length("a\xFF" "b"), 3u);  // a stray byte is one character
  EXPECT_EQ(util::pad_right("\xC3\xBC", 3), "\xC3\xBC  ");
  EXPECT_EQ(util::pad_right("abcd", 2), "abcd");
  EXPECT_EQ(util::pad_left("\xC3\xBC", 3), "  \xC3\xBC");
}

TEST(Rfc2822Date, LocalTimeWithItsOffsetAndEnglishNames) {
  struct Row {
    const char* tz;
    double seconds;
    const char* text;
  };
  // Each row sets a POSIX TZ string. The output uses local time with its numeric offset, and
  // fractional seconds are dropped, so 1.8e9 + 0.9 still shows :00.
  for (const Row& r : {
           Row{.tz = "UTC0", .seconds = 0, .text = "Thu, 01 Jan 1970 00:00:00 +0000"},
           Row{.tz = "CET-1", .seconds = 1.8e9 + 0.9, .text = "Fri, 15 Jan 2027 09:00:00 +0100"},
           Row{.tz = "<-0330>3:30", .seconds = 1.8e9, .text = "Fri, 15 Jan 2027 04:30:00 -0330"},
           // Out of the convertible range: held to its ends.
           Row{.tz = "UTC0", .seconds = -5, .text = "Thu, 01 Jan 1970 00:00:00 +0000"},
           Row{.tz = "UTC0", .seconds = 1e300, .text = "Fri, 31 Dec 9999 23:59:59 +0000"},
       }) {
    testing::ScopedEnv tz("TZ", r.tz);
    tzset();
    EXPECT_EQ(rfc2822_date(r.seconds), r.text) << r.tz << " " << r.seconds;
  }
  // ScopedEnv restored TZ when the last row ended. This tzset reloads that zone, so later tests do
  // not run in the last row's zone.
  tzset();
}

}  // namespace
}  // namespace tidewell
