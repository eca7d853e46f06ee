// test-label: unit
#include "frontend/jobs/advanced_values.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// parse_whole_number drops surrounding spaces, tabs and newlines and allows one leading sign, and
// it reads leading zeros as decimal. Empty or blank text gives no value, as do inner spaces,
// fractions, exponents, hex, a doubled or bare sign and trailing letters. Both int64 ends are
// accepted exactly, and one past the top is refused.
TEST(WholeNumber, SignDigitsAndBlanksOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"42", 42},   {" 42 ", 42},  {"\t-1\n", -1}, {"+5", 5},      {"0", 0},         {"-0", 0},
      {"007", 7},   {"", {}},      {"   ", {}},   {"12a", {}},     {"1.5", {}},      {"1e3", {}},
      {"+-5", {}},  {"--5", {}},   {"-", {}},    {"+", {}},       {"1 000", {}},    {"0x10", {}},
      {"9223372036854775807", INT64_MAX},        {"9223372036854775808", {}},       {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.want) << "[" << c.text << "]";
}

// Unparsable int text such as "12a" keeps the stored 7, while " 993 " is trimmed and stored as an
// int. A one-space string is stored as it stands. An unticked flag, an empty string and blank int
// text each remove the key, so only "user" is left at the end.
TEST(AdvWriteBack, OnlyTheRowsKeyChanges) {
  const AdvOption port{"port1", "int", "Custom IMAP Port", "src"};
  const AdvOption folder{"subfolder2", "str", "Sync everything to this sub-folder", "dst"};
  const AdvOption flag{"delete2", "bool", "Delete messages", "dst"};
  SyncJob job;
  job.set("user", "u");
  job.set("port1", std::int64_t{7});
  adv_write_back(job, port, {false, "12a"});
  EXPECT_EQ(*job.find("port1"), JobValue(std::int64_t{7}));
  adv_write_back(job, port, {false, " 993 "});
  EXPECT_EQ(*job.find("port1"), JobValue(std::int64_t{993}));
  adv_write_back(job, folder, {false, " "});
  EXPECT_EQ(*job.find("subfolder2"), JobValue(" "));
  adv_write_back(job, flag, {true, ""});
  EXPECT_EQ(*job.find("delete2"), JobValue(true));
  adv_write_back(job, flag, {false, ""});
  adv_write_back(job, folder, {false, ""});
  adv_write_back(job, port, {false, "  "});
  EXPECT_EQ(job.keys(), std::vector<std::string>{"user"});
}

// adv_text gives "" for a missing key, and adv_ticked goes by truthiness: the string "yes" ticks
// the box and the int 0 does not.
TEST(AdvShown, ValuesAsTheDialogShowsThem) {
  const AdvOption port{"port1", "int", "", "src"};
  const AdvOption flag{"debug", "bool", "", "generic"};
  SyncJob job;
  EXPECT_EQ(adv_text(job, port), "");
  EXPECT_FALSE(adv_ticked(job, flag));
  job.set("port1", std::int64_t{-3});
  job.set("debug", "yes");
  EXPECT_EQ(adv_text(job, port), "-3");
  EXPECT_TRUE(adv_ticked(job, flag));
  job.set("debug", std::int64_t{0});
  EXPECT_FALSE(adv_ticked(job, flag));
}

}  // namespace
}  // namespace corvane
