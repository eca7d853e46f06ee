// What host 2 is given of a message's flags and date, and the warning lines
// that name what it is not given.
#include "engine/sync/host2_flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tidewell {
namespace {

using Lines = std::vector<std::string>;

TEST(Host2Facts, WhatIsLeftOutIsNamedAndTheRestGoes) {
  struct Case {
    std::string flags;
    std::vector<std::string> odd;
    std::string idate;
    std::size_t room;
    std::string kept_flags, kept_date;
    Lines warnings;
  };
  const std::string date = "01-Jan-2020 10:00:00 +0000";
  const Case cases[] = {
      {"\\Seen $A", {}, date, 100, "\\Seen $A", date, {}},
      {"\\Bogus \\Seen", {}, "", 100, "\\Seen", "", {"msg INBOX/14: flag \"\\Bogus\" left out: not a valid IMAP flag"}},
      {"\\Seen {5}",
       {"x) \"01-Jan-2020 00:00:00 +0000\" CATENATE (y"},
       date,
       100,
       "\\Seen",
       date,
       {"msg INBOX/14: 2 flags left out: not valid IMAP flags: \"x) \"01-Jan-2020 00:00:00 +0000\" CATENATE (y\" "
        "\"{5}\""}},
      {"\\Seen", {}, "01-Jan-0 10:00:00 +0000", 100, "\\Seen", "",
       {"msg INBOX/14: internal date \"01-Jan-0 10:00:00 +0000\" left out: not a valid IMAP date-time"}},
      {"$Aaa $Bbb $Ccc", {}, date, 9, "$Aaa $Bbb", date,
       {"msg INBOX/14: 1 keyword left out from \"$Ccc\" on: the flag list would make the command line reach 8192 "
        "octets"}},
      // A system flag without room is named too, with what comes after it.
      {"$A \\Seen \\Deleted", {}, date, 8, "\\Seen", date,
       {"msg INBOX/14: 2 flags left out from \"\\Deleted\" on: the flag list would make the command line reach "
        "8192 octets"}},
      {"\\Seen \\seen $A $a \\Bogus \\BOGUS", {}, date, 100, "\\Seen $A", date,
       {"msg INBOX/14: flag \"\\Bogus\" left out: not a valid IMAP flag"}},
      // What a server lists but no client may send: left out by name, a
      // keyword NIL goes as any keyword, and a date that is none is named.
      {"\\Seen a]b NIL x\x01y \x7f", {"NIL"}, "NIL", 100, "\\Seen NIL", "",
       {"msg INBOX/14: 4 flags left out: not valid IMAP flags: \"NIL\" \"a]b\" \"x\x01y\" \"\x7f\"",
        "msg INBOX/14: internal date \"NIL\" left out: not a valid IMAP date-time"}},
      // A NUL inside host 1's quotes costs the date alone.
      {"\\Seen", {}, std::string("01-Jan-2020\0 10:00:00 +0000", 27), 100, "\\Seen", "",
       {std::string("msg INBOX/14: internal date \"01-Jan-2020\0 10:00:00 +0000\" left out: not a valid IMAP "
                    "date-time", 94)}},
      // A date that passes only with quotes of its own would not pass as sent.
      {"\\Seen", {}, "\"" + date + "\"", 100, "\\Seen", "",
       {"msg INBOX/14: internal date \"\"" + date + "\"\" left out: not a valid IMAP date-time"}},
  };
  for (const Case& c : cases) {
    Host2Facts got = host2_facts("msg INBOX/14", c.flags, c.odd, c.idate, c.room);
    EXPECT_EQ(got.flags, c.kept_flags) << c.flags;
    EXPECT_EQ(got.idate, c.kept_date) << c.flags;
    EXPECT_EQ(got.warnings, c.warnings) << c.flags;
  }
}

// Each word is judged as host 1 gave it: \Recent goes, a flag beginning
// with it keeps the rest, and a word that holds it anywhere else is no flag
// and stays whole, so that a cut never builds another flag.
TEST(WithoutRecent, CutOnlyFromAValidFlagAndNeverBuildsOne) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"\\Seen", "\\Recent", "\\Flagged"}, {"\\Seen", "\\Flagged"}},
      {{"\\recent"}, {}},
      {{"\\RecentWork", "\\rECENT$Label1"}, {"Work", "$Label1"}},
      {{"x\\Recent", "Important"}, {"x\\Recent", "Important"}},
      {{"\\Flagged\\RECENT", "\\Seen"}, {"\\Flagged\\RECENT", "\\Seen"}},
      {{"\\Del\\Recenteted", "\\Seen"}, {"\\Del\\Recenteted", "\\Seen"}},
      {{"\\Re\\Recentcent"}, {"\\Re\\Recentcent"}},
      {{"\\Recent\\recent", "\\Recent\\Seen", "a\\rECENTb\\Recent"},
       {"\\Recent\\recent", "\\Recent\\Seen", "a\\rECENTb\\Recent"}},
      {{"\\Recent]", "\\Recent\x01"}, {"\\Recent]", "\\Recent\x01"}},
      {{"\\Recen", "Recent"}, {"\\Recen", "Recent"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(without_recent(in), out) << ::testing::PrintToString(in);
}

TEST(Host2Facts, ThousandsOfRefusedFlagsMakeOneLineNamingTheFirstTen) {
  std::string flags;
  for (int i = 0; i < 3000; ++i) flags += "\\Bad" + std::to_string(i) + " ";
  Host2Facts got = host2_facts("msg A/1", flags, {}, "", 100000);
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0].rfind("msg A/1: 3000 flags left out: not valid IMAP flags: \"\\Bad0\" \"\\Bad1\"", 0), 0u)
      << got.warnings[0];
  EXPECT_NE(got.warnings[0].find("\"\\Bad9\" and 2990 more"), std::string::npos) << got.warnings[0];
  EXPECT_EQ(got.flags, "");
}

}  // namespace
}  // namespace tidewell
