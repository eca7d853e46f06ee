// test-label: unit
#include "frontend/jobs/pane_rules.hpp"

#include <gtest/gtest.h>

#include "frontend/jobs/data_dir.hpp"

namespace corvane {
namespace {

// Pins DATA_DIR and TOKENS_DIR to fixed paths so the tests can spell out whole commands, and
// restores the globals afterwards.
class PaneRules : public ::testing::Test {
 protected:
  void SetUp() override {
    old_data_ = DATA_DIR;
    old_tokens_ = TOKENS_DIR;
    DATA_DIR = "/data";
    TOKENS_DIR = "/data/tokens";
  }
  void TearDown() override {
    DATA_DIR = old_data_;
    TOKENS_DIR = old_tokens_;
  }
  std::string old_data_, old_tokens_;
};

// With no marker the password goes in --password1 as its own word, even one starting with '-'. An
// empty host is still passed, as "".
TEST_F(PaneRules, LoginCheckWithPasswordHasNoRefresh) {
  const LoginCheck c = login_check_commands("bob", "-secret", "", "");
  EXPECT_EQ(c.login, (Command{"/data/tidewell", "--justlogin", "--showpasswords", "--user1", "bob", "--host1", "",
                              "--password1", "-secret"}));
  EXPECT_FALSE(c.refresh.has_value());
}

// The marker "365" becomes the provider name "office365", while the token file name keeps the
// marker: 365-oauth2-amy.txt. The password is not used.
TEST_F(PaneRules, LoginCheckWithAMarkerUsesTheTokenFileAndItsRefresh) {
  const LoginCheck c = login_check_commands("amy", "ignored", "outlook.office365.com", "365");
  EXPECT_EQ(c.login, (Command{"/data/tidewell", "--justlogin", "--showpasswords", "--user1", "amy", "--host1",
                              "outlook.office365.com", "--oauthaccesstoken1", "/data/tokens/365-oauth2-amy.txt"}));
  ASSERT_TRUE(c.refresh.has_value());
  EXPECT_EQ(*c.refresh, (Command{"/data/tokenmint", "--provider", "office365", "amy", "--token_file",
                                 "/data/tokens/365-oauth2-amy.txt"}));
  // Another marker is passed on as the provider name.
  const LoginCheck other = login_check_commands("amy", "", "h", "yahoo");
  EXPECT_EQ((*other.refresh)[2], "yahoo");
  EXPECT_EQ(other.login.back(), "/data/tokens/yahoo-oauth2-amy.txt");
  // A user holding path parts would put the token file outside the tokens directory, and is
  // refused with TokenPathError.
  EXPECT_THROW(login_check_commands("../x", "", "h", "gmail"), TokenPathError);
}

// Side "2" writes only the suffixed keys, so "user" and "debug" stay: 2 + 4 = 6 keys. An empty
// side writes the keys without a suffix.
TEST(PaneRulesJob, TokenSuccessStoresOneSideOnly) {
  SyncJob job;
  job.set("user", "keep");
  job.set("debug", true);
  store_token_side(job, "2", "dave", "pw", "imap.gmail.com", "gmail");
  EXPECT_EQ(job_text(job, "user"), "keep");
  EXPECT_EQ(job_text(job, "user2"), "dave");
  EXPECT_EQ(job_text(job, "password2"), "pw");
  EXPECT_EQ(job_text(job, "host2"), "imap.gmail.com");
  EXPECT_EQ(job_text(job, "oauth2"), "gmail");
  EXPECT_EQ(job.size(), 6u);
  store_token_side(job, "", "erin", "", "h", "365");
  EXPECT_EQ(job_text(job, "user"), "erin");
  EXPECT_EQ(job_text(job, "oauth"), "365");
}

// Numbering starts at 2 and takes the smallest free number, so erasing "u-2" makes it free again.
TEST(PaneRulesKeys, NumberedKeysTakeTheSmallestFreeNumber) {
  Accounts list;
  EXPECT_EQ(unique_batch_key(list, "u"), "u");
  list["u"];
  EXPECT_EQ(unique_batch_key(list, "u"), "u-2");
  list["u-2"];
  list["u-3"];
  EXPECT_EQ(unique_batch_key(list, "u"), "u-4");
  list.erase("u-2");
  EXPECT_EQ(unique_batch_key(list, "u"), "u-2");
  EXPECT_EQ(unique_batch_key(list, "U"), "U");  // letter case counts
}

// Keys sort by byte value: uppercase before lowercase, "x-10" before "x-2", and UTF-8 characters
// above ASCII last. trimmed_user strips tabs and newlines too, and all blanks give "".
TEST(PaneRulesKeys, SortedByCharacterCode) {
  Accounts list;
  for (const char* k : {"x-2", "bob", "x-10", "Zed", "x", "\xC3\xA9mile", "alice"}) list[k];
  EXPECT_EQ(sorted_keys(list),
            (std::vector<std::string>{"Zed", "alice", "bob", "x", "x-10", "x-2", "\xC3\xA9mile"}));
  EXPECT_EQ(trimmed_user(" \t u \n"), "u");
  EXPECT_EQ(trimmed_user("   "), "");
}

}  // namespace
}  // namespace corvane
