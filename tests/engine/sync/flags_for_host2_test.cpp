// The flags a copy gets on host 2 from host 1's flags and the user's rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cli/options.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {
namespace {

TEST(FlagsForHost2, DropsRecentAppliesRulesAndFixesCase) {
  struct Case {
    const char* flags;
    bool flagscase;
    std::vector<std::string> rules;
    const char* expected;
    bool delete1 = false;
  } cases[] = {
      {"\\Seen \\Recent \\Flagged", true, {}, "\\Seen \\Flagged"},
      {"\\Recent", true, {}, ""},
      {"\\RECENT", false, {}, ""},
      {"\\rEcEnT \\Seen", false, {}, "\\Seen"},
      {"\\Recent\t\\Seen", false, {}, "\\Seen"},
      {"\\Recent\x1c\\Seen", false, {}, "\\Seen"},  // an information separator is white space
      {"\\Recent\xe2\x80\xa8\\Seen", false, {}, "\\Seen"},
      {"\\seen \\FLAGGED $Label1", true, {}, "\\Seen \\Flagged $Label1"},
      {"\\seen \\FLAGGED $Label1", false, {}, "\\seen \\FLAGGED $Label1"},
      {"\\Seen \\Recent", false, {}, "\\Seen"},
      {"\\Seen \\Recent", true, {}, "\\Seen"},
      {"\\Seen \\Recent  \\Draft", false, {}, "\\Seen \\Draft"},
      // Cut from a flag that begins with it, never joining two of host 1's
      // words into one; a word that holds it elsewhere is no flag and stays
      // whole (it is left out when sent), never cut into another flag.
      {"\\Recently \\Seen", true, {}, "ly \\Seen"},
      {"\\Seen x\\Recent Important", true, {}, "\\Seen x\\Recent Important"},
      {"\\Flagged\\Recent \\Seen", true, {}, "\\Flagged\\Recent \\Seen"},
      {"\\Del\\Recenteted \\Seen", true, {}, "\\Del\\Recenteted \\Seen"},
      {"a\\RECENTb \\Recent\\recent", false, {}, "a\\RECENTb \\Recent\\recent"},
      {"", true, {}, ""},
      {"", false, {}, ""},
      {"\\Answered", true, {"s/\\\\Answered/\\\\draft/"}, "\\Draft"},
      {"\\Answered", false, {"s/\\\\Answered/\\\\draft/"}, "\\draft"},
      {"X", true, {"s/X/Y/", "s/Y/Z/"}, "Z"},
      {"\\Seen junk", true, {"s/ junk//", "s/((/x/"}, "\\Seen"},
      // With --delete1 a \Deleted on host 1 may be the run's own mark: it
      // never goes to host 2, in any case and from whatever rule.
      {"\\Seen \\Deleted", true, {}, "\\Seen \\Deleted"},
      {"\\Seen \\Deleted", true, {}, "\\Seen", true},
      {"\\DELETED $Deleted \\Recent", false, {}, "$Deleted", true},
      {"X \\Seen", true, {"s/X/\\\\deleted/"}, "\\Seen", true},
      {"\\Deleted", true, {}, "", true},
  };
  for (const Case& c : cases) {
    SyncOptions o;
    o.flagscase = c.flagscase;
    o.delete1 = c.delete1;
    if (!c.rules.empty()) o.regexflag = c.rules;
    Tidewell run(o);
    EXPECT_EQ(run.flags_for_host2(c.flags), c.expected)
        << "[" << c.flags << "] flagscase=" << c.flagscase << " delete1=" << c.delete1;
  }
}

TEST(FlagsCase, WritesTheFiveSystemFlagsInOneCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\\ANSWERED \\deleted \\Draft \\fLaGgEd \\SEEN", "\\Answered \\Deleted \\Draft \\Flagged \\Seen"},
      {"\\recent \\SEENX seen $Junk Keyword", "\\recent \\SEENX seen $Junk Keyword"},
      {"  \\seen \t  \\draft  ", "\\Seen \\Draft"},
      {" \t ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Tidewell::_flags_case(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tidewell
