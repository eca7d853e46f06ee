// The rule that leaves host-1 messages out of a folder pass, as a table:
// which row applies, its text, and whether the size counts as skipped bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cli/options.hpp"
#include "engine/imap/parse.hpp"
#include "engine/sync/skip_rules.hpp"

// Rows name only the fields that matter; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tidewell {
namespace {

using Kind = SkipVerdict::Kind;

// Seconds in a day; the rules compare ages in days, so rows move now by multiples of this.
constexpr double DAY = 86400;
// 14-Mar-2026 09:05:07 +0000
const double NOW = static_cast<double>(*parse_internal_date("14-Mar-2026 09:05:07 +0000"));

// One expected verdict: rules and facts passed to skip_verdict at time now, the kind and reason it
// must return, and whether the message size counts as skipped bytes.
struct Row {
  const char* name;
  SkipRules rules;
  SkipFacts facts;
  double now;
  Kind kind;
  std::string reason;
  bool counts_bytes;
};

TEST(SkipVerdict, Table) {
  const std::string day_old = "13-Mar-2026 09:05:07 +0000";
  const std::string zoned = "14-Mar-2026 10:05:07 +0100";  // the same moment as NOW
  // The rows pin the order of tests: maxsize before minsize, maxage before minage, and any filter
  // before presence. Size bounds are inclusive and age bounds strict. Size and cross-duplicate
  // skips count bytes, but age skips do not. An empty idate reads as the epoch, 20526.4 days
  // before NOW, and an unreadable one skips the age tests altogether.
  const std::vector<Row> rows = {
      {"no rule: copied", {}, {.size = 100}, NOW, Kind::copy, "", false},
      {"exactly maxsize is left out", {.maxsize = 100}, {.size = 100}, NOW, Kind::filtered,
       "size 100 >= maxsize 100", true},
      {"below maxsize is copied", {.maxsize = 100}, {.size = 99}, NOW, Kind::copy, "", false},
      {"exactly minsize is left out", {.minsize = 100}, {.size = 100}, NOW, Kind::filtered,
       "size 100 <= minsize 100", true},
      {"a failed size fetch (0) is left out by any minsize", {.minsize = 1}, {.size = 0}, NOW, Kind::filtered,
       "size 0 <= minsize 1", true},
      {"maxsize is tested before minsize", {.maxsize = 50, .minsize = 500}, {.size = 100}, NOW, Kind::filtered,
       "size 100 >= maxsize 50", true},
      {"older than maxage", {.maxage = 0.5}, {.size = 1, .idate = day_old}, NOW, Kind::filtered,
       "age 1.0d > maxage 0.5d", false},
      {"a whole-number age option prints with .0", {.maxage = 30}, {.size = 1, .idate = day_old}, NOW + 40 * DAY,
       Kind::filtered, "age 41.0d > maxage 30.0d", false},
      {"age tests are strict", {.maxage = 1}, {.size = 1, .idate = day_old}, NOW, Kind::copy, "", false},
      {"younger than minage", {.minage = 2}, {.size = 1, .idate = day_old}, NOW, Kind::filtered,
       "age 1.0d < minage 2.0d", false},
      {"the zone offset counts", {.minage = 0.01}, {.size = 1, .idate = zoned}, NOW, Kind::filtered,
       "age 0.0d < minage 0.01d", false},
      {"an empty date is 1970", {.maxage = 1000}, {.size = 1, .idate = ""}, NOW, Kind::filtered,
       "age 20526.4d > maxage 1000.0d", false},
      {"a date that cannot be read skips the age rows", {.maxage = 0.5, .skipcrossduplicates = true},
       {.size = 1, .idate = "yesterday", .cross_duplicate = true}, NOW, Kind::filtered, "cross-duplicate", true},
      {"with both age options maxage goes first", {.maxage = 0.5, .minage = 5}, {.size = 1, .idate = day_old}, NOW,
       Kind::filtered, "age 1.0d > maxage 0.5d", false},
      {"cross-duplicate", {.skipcrossduplicates = true}, {.size = 7, .cross_duplicate = true, .on_host2 = true}, NOW,
       Kind::filtered, "cross-duplicate", true},
      {"cross-duplicate ignored without the option", {}, {.size = 7, .cross_duplicate = true}, NOW, Kind::copy, "",
       false},
      {"already present", {}, {.size = 7, .on_host2 = true}, NOW, Kind::present, "", false},
      {"syncduplicates copies what is present", {.syncduplicates = true}, {.size = 7, .on_host2 = true}, NOW,
       Kind::copy, "", false},
      {"a filter comes before presence", {.maxsize = 5}, {.size = 7, .on_host2 = true}, NOW, Kind::filtered,
       "size 7 >= maxsize 5", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SkipVerdict v = skip_verdict(r.rules, r.facts, r.now);
    EXPECT_EQ(v.kind, r.kind);
    EXPECT_EQ(v.reason, r.reason);
    EXPECT_EQ(v.counts_bytes, r.counts_bytes);
  }
}

// SkipRules::from turns a zero maxsize or maxage into an absent value, while nonzero limits and
// the cross-duplicate flag pass through unchanged; syncduplicates stays false when it is not set.
TEST(SkipRules, ZeroMeansNotGiven) {
  SyncOptions o;
  o.maxsize = 0;
  o.minsize = 10;
  o.maxage = 0.0;
  o.minage = 1.5;
  o.skipcrossduplicates = true;
  SkipRules r = SkipRules::from(o);
  EXPECT_FALSE(r.maxsize);
  EXPECT_EQ(r.minsize, 10);
  EXPECT_FALSE(r.maxage);
  EXPECT_EQ(r.minage, 1.5);
  EXPECT_TRUE(r.skipcrossduplicates);
  EXPECT_FALSE(r.syncduplicates);
}

// Whole numbers keep one decimal, so 30 prints "30.0", the form seen in the age reasons above.
TEST(DecimalText, ShortestTextThatReadsBack) {
  EXPECT_EQ(decimal_text(30), "30.0");
  EXPECT_EQ(decimal_text(0.5), "0.5");
  EXPECT_EQ(decimal_text(0.1), "0.1");
  EXPECT_EQ(decimal_text(1.25), "1.25");
}

}  // namespace
}  // namespace tidewell
