// What may go to a server as an APPEND's or a STORE's flags and date: text
// the server reads as one flag or one date, never as more of the command.
#include "engine/imap/append_args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tidewell {
namespace {

TEST(AppendArgs, OnlySystemFlagsAndAtomKeywordsAreSendable) {
  for (const char* ok : {"\\Seen", "\\seen", "\\ANSWERED", "\\Flagged", "\\Deleted", "\\Draft", "$Forwarded",
                         "NonJunk", "kw-1_x.y+z", "$label:2", "a[b", "kw[1"}) {
    EXPECT_TRUE(sendable_flag(ok)) << ok;
  }
  for (const char* bad : {"", "\\Bogus", "\\Recent", "\\*", "\\", "a\"b", "{5}", "{5+}", "x)", "(y", "a b",
                          "a]b", "kw[1]x", "\\Seen[", "a%b", "a*b", "a\\b", "caf\xc3\xa9", "a\tb", "a\x7f",
                          "x) CATENATE (URL"}) {
    EXPECT_FALSE(sendable_flag(bad)) << bad;
  }
}

// A flag item of a server's answer either stays one word of a flag string
// or is kept out whole; what stays is judged when it is sent.
TEST(AppendArgs, FlagItemsThatStayOneWord) {
  for (const char* one : {"\\Seen", "kw[1", "caf\xc3\xa9", "caf\xa0x", "a\x01" "b", "{5}"}) {
    EXPECT_TRUE(stays_one_flag(one)) << one;
  }
  // No-break space, next line, ideographic space, an information separator.
  for (const char* split : {"", " ", "a b", "a\tb", "caf\xc2\xa0\\Deleted", "a\xc2\x85\\Seen", "a\xe3\x80\x80" "b",
                            "a\x1c\\Draft", "a\r\nb", "\\Seen "}) {
    EXPECT_FALSE(stays_one_flag(split)) << split;
  }
}

TEST(AppendArgs, SystemFlagsHaveOneSpellingAndFlagsOneKey) {
  EXPECT_EQ(system_flag("\\SEEN"), "\\Seen");
  EXPECT_EQ(system_flag("\\draft"), "\\Draft");
  EXPECT_EQ(system_flag("\\Recent"), std::nullopt);
  EXPECT_EQ(system_flag("Seen"), std::nullopt);
  EXPECT_EQ(flag_key("\\SEEN"), flag_key("\\seen"));
  EXPECT_EQ(flag_key("$Foo"), flag_key("$fOO"));
  EXPECT_NE(flag_key("$Foo"), flag_key("$Foo2"));
}

// The date goes between double quotes as it is: a date with quotes of its
// own would be a second pair there.
TEST(AppendArgs, DatesReadWholeWithEveryValueInRange) {
  for (const char* ok : {"01-Jan-2020 10:00:00 +0000", "14-Mar-2026 09:05:07 +0100", " 1-Feb-2024 00:00:00 -1200",
                         "1-Feb-2024 23:59:60 +0000", "29-Feb-2024 10:00:00 +0000", "01-jan-1601 10:00:00 +0000"}) {
    EXPECT_TRUE(sendable_date_time(ok)) << ok;
  }
  for (const char* bad : {"", "01-Jan-0 10:00:00 +0000", "01-Jan-10000 10:00:00 +0000", "99-Foo-2020 10:00:00 +0000",
                          "32-Jan-2020 10:00:00 +0000", "29-Feb-2023 10:00:00 +0000", "01-Jan-2020 24:00:00 +0000",
                          "01-Jan-2020 10:60:00 +0000", "01-Jan-2020 10:00:00 +0060", "01-Jan-2020 10:00:00",
                          "01-Jan-2020 10:00:00 +0000\" {5}", "01-Jan-2020 10:00:00 +0000 x",
                          "\"01-Jan-2024 10:00:00 +0000\"", "\\\"01-Jan-2024 10:00:00 +0000\\\""}) {
    EXPECT_FALSE(sendable_date_time(bad)) << bad;
  }
}

TEST(AppendArgs, SendableFlagsKeepSystemFlagsFirstThenKeywordsWhileTheRoomLasts) {
  struct Case {
    const char* flags;
    std::size_t room;
    std::string kept;
    std::vector<std::string> refused, no_room;
  };
  const Case cases[] = {
      {"\\Seen $A \\Bogus {5} $B", 100, "\\Seen $A $B", {"\\Bogus", "{5}"}, {}},
      // The system flag keeps its place; keywords after the first that
      // does not fit go too, so a later short one does not jump the queue.
      {"$Aaaa \\Seen $Bbbbbbbb $C", 12, "$Aaaa \\Seen", {}, {"$Bbbbbbbb", "$C"}},
      // A system flag without room is left out as keywords are, and the
      // keywords after it with it.
      {"$Aaaa \\Flagged", 3, "", {}, {"\\Flagged", "$Aaaa"}},
      {"$A \\Seen \\Deleted", 8, "\\Seen", {}, {"\\Deleted", "$A"}},
      // Each flag once, under its first spelling: case makes no difference.
      {"\\seen $Foo \\SEEN $foo \\Bogus $FOO \\bogus", 100, "\\seen $Foo", {"\\Bogus"}, {}},
      {"  \\Seen\xc2\xa0$A  ", 100, "\\Seen $A", {}, {}},
      {"", 100, "", {}, {}},
  };
  for (const Case& c : cases) {
    SendableFlags got = sendable_flags(c.flags, c.room);
    EXPECT_EQ(got.flags, c.kept) << c.flags;
    EXPECT_EQ(std::vector<std::string>(got.refused.begin(), got.refused.end()), c.refused) << c.flags;
    EXPECT_EQ(got.no_room, c.no_room.size()) << c.flags;
    EXPECT_EQ(got.first_no_room, c.no_room.empty() ? "" : c.no_room.front()) << c.flags;
  }
}

// Thousands of one system flag take the room of one.
TEST(AppendArgs, RepeatedFlagsTakeTheRoomOfOne) {
  std::string flags;
  for (int i = 0; i < 1700; ++i) flags += "\\Seen $kw ";
  flags += "\\Deleted $last";
  SendableFlags got = sendable_flags(flags, append_flags_room("INBOX"));
  EXPECT_EQ(got.flags, "\\Seen $kw \\Deleted $last");
  EXPECT_EQ(got.no_room, 0u);
  EXPECT_EQ(sendable_flag_list(flags), "(\\Seen $kw \\Deleted $last)");
}

TEST(AppendArgs, FlagsRoomLeavesTheWholeLineBelowTheLimit) {
  const std::size_t room = append_flags_room("INBOX");
  // Tag, command, mailbox, parentheses, a date and the literal's length.
  const std::string line = std::string(16, 'A') + " APPEND \"INBOX\" (" + std::string(room, 'k') +
                           ") \"01-Jan-2020 10:00:00 +0000\" {99999999999999999999+}\r\n";
  EXPECT_LT(line.size(), MAX_LINE_AHEAD_OF_LITERAL);
  EXPECT_GT(room, MAX_LINE_AHEAD_OF_LITERAL - 100);
  EXPECT_EQ(append_flags_room(std::string(9000, 'f')), 0u);
  EXPECT_EQ(append_flags_room("a\"b"), append_flags_room("abc") - 1);  // the quote escaped
}

}  // namespace
}  // namespace tidewell
