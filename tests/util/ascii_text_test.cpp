/*
 * Checks the ASCII-only text helpers: case mapping and case-blind comparison, trimming and
 * splitting on the six ASCII white-space characters, and the digit test. Each must leave every
 * other byte, UTF-8 included, as it is.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(util::ascii_upper("Inbox/ß-é.z@A"), "INBOX/ß-é.Z@A");
  EXPECT_EQ(util::ascii_lower("INBOX/ẞ-É.Z@a"), "inbox/ẞ-É.z@a");
  // The length 3 carries the text past its NUL, which must be mapped as a plain byte and must not
  // end the text.
  EXPECT_EQ(util::ascii_upper(std::string_view("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_EQ(util::ascii_upper(""), "");
}

TEST(AsciiCase, EqualIgnoringCase) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
  };
  // '[' and '{' (0x5B and 0x7B) differ by the same bit as 'A' and 'a', yet they are not letters,
  // so they must not compare equal.
  for (const Row& r : {Row{.a = "INBOX", .b = "inbox", .equal = true},
                       Row{.a = "Sent", .b = "sENT", .equal = true},
                       Row{.a = "", .b = "", .equal = true},
                       Row{.a = "INBOX", .b = "INBOX.", .equal = false},
                       Row{.a = "é", .b = "É", .equal = false},  // not ASCII
                       Row{.a = "[", .b = "{", .equal = false}}) {
    EXPECT_EQ(util::iequals_ascii(r.a, r.b), r.equal) << r.a << " / " << r.b;
  }
}

TEST(AsciiSpace, TrimsTheSixCharactersOnly) {
  // The six are space, tab, LF, CR, VT and FF, stripped from both ends in any mix.
  EXPECT_EQ(util::trim_ascii(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(util::trim_ascii("   "), "");
  EXPECT_EQ(util::trim_ascii(""), "");
  // No Unicode white space: NBSP, NEL and the information separators stay.
  EXPECT_EQ(util::trim_ascii("\xC2\xA0x\x1F"), "\xC2\xA0x\x1F");
  EXPECT_EQ(util::rstrip_ascii("  x \r\n"), "  x");
  EXPECT_EQ(util::rstrip_ascii(" \t"), "");
  for (char c : std::string_view(" \t\n\r\v\f")) EXPECT_TRUE(util::is_ascii_space(c)) << int(c);
  for (char c : std::string_view("x\x1c\x1f\0", 4)) EXPECT_FALSE(util::is_ascii_space(c)) << int(c);
}

TEST(AsciiSpace, SplitsIntoWords) {
  using Words = std::vector<std::string_view>;
  // Runs of white space between words and at the end, "\r\n" included, yield no empty words.
  EXPECT_EQ(util::split_ascii_space("\\Seen  \\Flagged\t$Label\r\n"), (Words{"\\Seen", "\\Flagged", "$Label"}));
  EXPECT_EQ(util::split_ascii_space(" \f\v "), Words{});
  EXPECT_EQ(util::split_ascii_space("one"), Words{"one"});
  EXPECT_EQ(util::split_ascii_space("a\xC2\xA0" "b"), Words{"a\xC2\xA0" "b"});  // NBSP is not ASCII white space
}

TEST(AsciiDigit, OnlyZeroToNine) {
  for (char c : std::string_view("0123456789")) EXPECT_TRUE(util::is_ascii_digit(c));
  for (char c : std::string_view("/:a \xD9")) EXPECT_FALSE(util::is_ascii_digit(c));
}

}  // namespace
