// test-label: unit
// Job record and the engine's argument list built from it.
#include "frontend/jobs/command.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fake_ui.hpp"
#include "frontend/jobs/batch_file.hpp"
#include "frontend/jobs/job_runs.hpp"

namespace corvane {
namespace {

using testing::DataDirTest;
using Words = std::vector<std::string>;

// tw() is the engine path inside the data directory and tok() a file under its tokens
// subdirectory, the forms every expected argument list is built from.
class BuildSyncCmd : public DataDirTest {
 protected:
  std::string tw() const { return dir + "/tidewell"; }
  std::string tok(const std::string& name) const { return dir + "/tokens/" + name; }
};

// Words come in this order: engine, user1, host1, then password1 or a token, the same for side 2,
// advanced options in table order, and the provider switch last. An "oauth2" of "gmail" replaces
// password2 with a token file named from the provider and the destination user and adds --gmail2.
// A zero port1 is not sent.
TEST_F(BuildSyncCmd, PasswordSourceGmailDestinationWithOptions) {
  SyncJob job;
  job.set("user", "src@x");
  job.set("password", "pw1");
  job.set("host", "imap.src");
  job.set("user2", "dst@gmail.com");
  job.set("password2", "unused");
  job.set("host2", "");
  job.set("oauth2", "gmail");
  job.set("debug", true);
  job.set("delete2", true);
  job.set("port1", 0);
  EXPECT_EQ(_build_sync_cmd(job),
            (Words{tw(), "--user1", "src@x", "--host1", "imap.src", "--password1", "pw1", "--user2", "dst@gmail.com",
                   "--host2", "", "--oauthaccesstoken2", tok("gmail-oauth2-dst@gmail.com.txt"), "--delete2", "--debug",
                   "--gmail2"}));
}

// An empty job still yields the engine plus both logins, 13 words in all, with empty values.
TEST_F(BuildSyncCmd, EmptyJobSendsEmptyCredentials) {
  EXPECT_EQ(_build_sync_cmd(SyncJob{}), (Words{tw(), "--user1", "", "--host1", "", "--password1", "", "--user2", "",
                                               "--host2", "", "--password2", ""}));
}

// An "oauth" of "365" sends a token instead of the password and ends with --office1. The "custom"
// marker gets a token file but no provider switch.
TEST_F(BuildSyncCmd, OfficeSourceOtherMarkerDestination) {
  SyncJob job;
  job.set("user", "a");
  job.set("password", "never sent");
  job.set("oauth", "365");
  job.set("user2", "b");
  job.set("oauth2", "custom");
  job.set("maxage", 30);
  EXPECT_EQ(_build_sync_cmd(job),
            (Words{tw(), "--user1", "a", "--host1", "", "--oauthaccesstoken1", tok("365-oauth2-a.txt"), "--user2", "b",
                   "--host2", "", "--oauthaccesstoken2", tok("custom-oauth2-b.txt"), "--maxage", "30", "--office1"}));
}

// The first 13 words are the engine and both logins. Of the rest, LastSync and the listed zero,
// false, null and empty values add nothing, a blank but non-empty exclude is sent as is, and extra
// is split and comes after --gmail1.
TEST_F(BuildSyncCmd, AdvancedValuesInTableOrderAndExtraLast) {
  SyncJob job;
  // Inserted out of table order on purpose.
  job.set("extra", "  --folder 'Sent Items'  ");
  job.set("debug", true);
  job.set("retries", 5);
  job.set("LastSync", "Finished sync at 2026-01-01 00:00:00");
  job.set("exclude", "   ");
  job.set("subfolder2", "");
  job.set("timeout1", 0);
  job.set("timeout2", 30);
  job.set("noexpungeaftereach", true);
  job.set("nolog", false);
  job.set("automap", nullptr);
  job.set("port1", 993);
  job.set("oauth", "gmail");
  job.set("user", "u");
  Words cmd = _build_sync_cmd(job);
  Words tail(cmd.begin() + 13, cmd.end());
  EXPECT_EQ(tail, (Words{"--port1", "993", "--exclude", "   ", "--timeout2", "30", "--debug", "--gmail1", "--folder",
                         "Sent Items"}));
}

// A blank extra adds no words, and a password starting with a dash is still its own value word.
// Building reads the job and leaves it unchanged.
TEST_F(BuildSyncCmd, BlankExtraAddsNothingAndJobIsUnchanged) {
  SyncJob job;
  job.set("extra", " \t ");
  job.set("password", "-starts with dash");
  SyncJob before = job;
  Words a = _build_sync_cmd(job);
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a[6], "-starts with dash");
  EXPECT_EQ(job, before);
}

// An unclosed quote or a trailing backslash in extra makes the split throw SplitError, and the
// builder lets it through.
TEST_F(BuildSyncCmd, ExtraThatCannotBeSplitFails) {
  SyncJob job;
  job.set("extra", "--folder 'Sent");
  EXPECT_THROW(_build_sync_cmd(job), SplitError);
  job.set("extra", "--folder Sent\\");
  EXPECT_THROW(_build_sync_cmd(job), SplitError);
}

// With a token login, a user holding a slash or NUL, or equal to "..", throws TokenPathError, and
// so does a marker holding a slash.
TEST_F(BuildSyncCmd, UserThatWouldLeaveTokensDirectoryIsRefused) {
  for (const std::string& user : std::vector<std::string>{"../../etc/x", "a/b", "/abs", "..", std::string("nul\0x", 5)}) {
    SyncJob job;
    job.set("user2", user);
    job.set("oauth2", "gmail");
    EXPECT_THROW(_build_sync_cmd(job), TokenPathError) << user;
  }
  SyncJob marker;
  marker.set("oauth", "../x");
  EXPECT_THROW(_build_sync_cmd(marker), TokenPathError);
  // With a password login the user name names no file.
  SyncJob password_login;
  password_login.set("user", "a/b");
  EXPECT_NO_THROW(_build_sync_cmd(password_login));
}

// The name is "<marker>-oauth2-<user>.txt" under tokens, with spaces kept, an empty marker allowed
// and ".." inside a name allowed. The error message quotes the rejected user.
TEST_F(BuildSyncCmd, TokenFile) {
  EXPECT_EQ(_token_file("gmail", "alice"), tok("gmail-oauth2-alice.txt"));
  EXPECT_EQ(_token_file("365", " Bob Smith "), tok("365-oauth2- Bob Smith .txt"));
  EXPECT_EQ(_token_file("", "a..b"), tok("-oauth2-a..b.txt"));
  try {
    _token_file("gmail", "x/../../y");
    FAIL();
  } catch (const TokenPathError& e) {
    EXPECT_NE(std::string(e.what()).find("x/../../y"), std::string::npos);
  }
}

// Splitting follows shell quoting without any expansion. Single quotes keep backslashes literal,
// and inside double quotes a backslash escapes only a quote or a backslash. Joined quoted pieces
// form one word, empty quotes give an empty word, and # $ ~ * stay plain text.
TEST(ShellSplit, Table) {
  struct Case {
    std::string in;
    Words out;
  };
  const Case cases[] = {
      {"", {}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"--folder 'Sent Items'", {"--folder", "Sent Items"}},
      {"\"a b\" 'c d'", {"a b", "c d"}},
      {"a'b c'd", {"ab cd"}},
      {"''", {""}},
      {"a '' b", {"a", "", "b"}},
      {"a\\ b", {"a b"}},
      {"\\'x\\\"", {"'x\""}},
      {"\"q\\\"uote\\\\ \\n\"", {"q\"uote\\ \\n"}},
      {"'back\\slash'", {"back\\slash"}},
      {"# not a comment", {"#", "not", "a", "comment"}},
      {"$HOME ~ *", {"$HOME", "~", "*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_split(c.in), c.out) << c.in;
}

// An unclosed quote of either kind fails, including "b\" where the escaped quote leaves the string
// open, as does a trailing backslash inside or outside double quotes.
TEST(ShellSplit, Failures) {
  for (const std::string in : {"'open", "\"open", "a \"b\\\"", "ends with\\", "\"x\\"})
    EXPECT_THROW(shell_split(in), SplitError) << in;
}

// The word after --password1 or --password2 is shown as ***, even when empty or starting with a
// dash, while token paths are shown.
TEST(EchoText, PasswordValuesMasked) {
  EXPECT_EQ(echo_text({"/d/tidewell", "--user1", "u", "--password1", "-p w", "--password2", "", "--oauthaccesstoken1",
                       "/t/f.txt"}),
            "/d/tidewell --user1 u --password1 *** --password2 *** --oauthaccesstoken1 /t/f.txt");
}

// A value joined with "=" to --password1 or --password2 is masked. A longer option name such as
// --password1x and any other option with "=" are shown unchanged.
TEST(EchoText, JoinedPasswordValuesMasked) {
  EXPECT_EQ(echo_text({"/d/tidewell", "--password1=s3cret", "--password2=", "--password1x=shown", "--folder=a=b"}),
            "/d/tidewell --password1=*** --password2=*** --password1x=shown --folder=a=b");
}

// The table has 45 rows: 18 source, 16 destination and 11 generic, in that order, with a few key
// positions pinned.
TEST(AdvOpts, TableShape) {
  ASSERT_EQ(ADV_OPTS.size(), 45u);
  for (std::size_t i = 0; i < ADV_OPTS.size(); ++i) {
    const std::string want = i < 18 ? "src" : i < 34 ? "dst" : "generic";
    EXPECT_EQ(ADV_OPTS[i].section, want) << ADV_OPTS[i].key;
  }
  EXPECT_EQ(ADV_OPTS[12].key, "noexpungeaftereach");
  EXPECT_EQ(ADV_OPTS[34].key, "extra");
  EXPECT_EQ(ADV_OPTS[44].key, "debug");
}

constexpr long long kMax = std::numeric_limits<long long>::max();
constexpr long long kMin = std::numeric_limits<long long>::min();

TEST(RetryLimit, FromJob) {
  struct Case {
    std::optional<JobValue> v;
    long long want;
  };
  const Case cases[] = {
      {std::nullopt, 3}, {JobValue(0), 0},     {JobValue(7), 7},       {JobValue(" 4 "), 4},
      {JobValue("x"), 3}, {JobValue("2.5"), 3}, {JobValue(2.9), 2},    {JobValue(-1), -1},
      {JobValue(nullptr), 3}, {JobValue(""), 3}, {JobValue("-2"), -2},
      // Beyond the range of a whole number: clamped to it, never a cast of an
      // out-of-range real; a negative end gives up at once.
      {JobValue(1e300), kMax}, {JobValue(-1e19), kMin}, {JobValue(-1e300), kMin},
      {JobValue(9223372036854775808.0), kMax}, {JobValue(-9223372036854775808.0), kMin},
      {JobValue(9.2e18), 9200000000000000000LL}, {JobValue(-0.9), 0},
      {JobValue(HUGE_VAL), kMax}, {JobValue(-HUGE_VAL), kMin}, {JobValue(std::nan("")), 3},
      {JobValue("99999999999999999999"), kMax}, {JobValue(" -99999999999999999999 "), kMin},
      {JobValue(JobValue::Raw{"18446744073709551615"}), kMax}, {JobValue(JobValue::Raw{"[1]"}), 3},
  };
  for (const auto& c : cases) {
    SyncJob job;
    if (c.v) job.set("retries", *c.v);
    EXPECT_EQ(retry_limit_of(job), c.want) << (c.v ? c.v->to_text() : "absent");
  }
}

// The same rules apply to values as load_accounts builds them from file text, including a whole
// number one below the long long minimum.
TEST(RetryLimit, OfALoadedFile) {
  const struct {
    const char* retries;
    long long want;
  } cases[] = {{"1e300", kMax}, {"-1e19", kMin}, {"18446744073709551615", kMax}, {"-9223372036854775809", kMin},
               {"2.9", 2}, {"\" 4 \"", 4}};
  for (const auto& c : cases) {
    const Accounts list = load_accounts(std::string("{\"j\":{\"retries\":") + c.retries + "}}");
    EXPECT_EQ(retry_limit_of(*list.find("j")), c.want) << c.retries;
  }
}

// A real keeps its decimal point in text, so 3.0 stays "3.0", and Raw text is returned verbatim.
// truthy is false for an empty string and 0.0 but true for the string "0".
TEST(JobValue, Text) {
  EXPECT_EQ(JobValue(12).to_text(), "12");
  EXPECT_EQ(JobValue(2.5).to_text(), "2.5");
  EXPECT_EQ(JobValue(3.0).to_text(), "3.0");
  EXPECT_EQ(JobValue(true).to_text(), "true");
  EXPECT_EQ(JobValue(JobValue::Raw{"[1,2]"}).to_text(), "[1,2]");
  EXPECT_FALSE(JobValue("").truthy());
  EXPECT_TRUE(JobValue("0").truthy());
  EXPECT_FALSE(JobValue(0.0).truthy());
}

}  // namespace
}  // namespace corvane
