// test-label: e2e
// Both hosts are opened at the same time, yet the run prints, fails and
// asks for the terminal as if host 2 were opened after host 1; the set-up
// questions that follow go out together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/fake_imap_server.hpp"
#include "support/process.hpp"
#include "support/two_servers.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::explain;
using testing::FakeImapServer;
using testing::Gate;
using testing::lines_of;
using testing::ProcessResult;
using testing::Script;
using testing::TwoServerE2E;
using Lines = std::vector<std::string>;

// A session that logged in ends when asked to.
void goodbye_if_in(Script& s, const std::string& answer) {
  if (answer.find(" OK ") != std::string::npos) s.on("{tag} LOGOUT", {"* BYE bye", "{tag} OK bye"});
}

// A server that greets, answers LOGIN after `delay` with `answer`, and then
// ends the session when asked to.
Script login_script(std::chrono::milliseconds delay, const std::string& answer = "{tag} OK logged in") {
  Script s;
  s.greet().expect("{tag} LOGIN {*}").pause(delay).reply(answer);
  goodbye_if_in(s, answer);
  return s;
}

// Host 1's server, which answers its LOGIN only once host 2's server has
// answered its own: the run gets host 1's answer only if it opened host 2
// while it waited for it.
Script host1_after_host2(const Gate& host2_answered, const std::string& answer = "{tag} OK logged in") {
  Script s;
  s.greet().expect("{tag} LOGIN {*}").await(host2_answered).reply(answer);
  goodbye_if_in(s, answer);
  return s;
}

// Host 2's server, which opens the gate once its LOGIN is answered.
Script host2_opening(const Gate& answered, const std::string& answer = "{tag} OK logged in") {
  Script s;
  s.greet().expect("{tag} LOGIN {*}").reply(answer).open(answered);
  goodbye_if_in(s, answer);
  return s;
}

Lines side(int n, const FakeImapServer& fake) {
  const std::string s = std::to_string(n);
  return {"--host" + s, "127.0.0.1", "--port" + s, std::to_string(fake.port()), "--user" + s, "user" + s,
          "--password" + s, "pw" + s, "--timeout" + s, "10"};
}

ProcessResult run(const std::vector<Lines>& parts) {
  Lines argv{testing::tidewell_bin(), "--nolog"};
  for (const Lines& p : parts) argv.insert(argv.end(), p.begin(), p.end());
  return testing::run_process(argv, testing::run_options(testing::make_temp_dir(), 60));
}

// Where a line holding `piece` first stands in the output; npos when nowhere.
std::size_t first_with(const Lines& lines, const std::string& piece) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(piece) != std::string::npos) return i;
  return std::string::npos;
}
std::size_t last_with(const Lines& lines, const std::string& piece) {
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(piece) != std::string::npos) at = i;
  return at;
}

// Host 2 logs in while host 1's login is still awaited: host 1's server
// answers only after host 2's has, so the two waits overlap. Host 2 is done
// first, yet every line of host 1 comes before the first of host 2.
TEST(OpeningE2E, HostsLogInTogetherAndPrintInTurn) {
  Gate host2_answered;
  FakeImapServer fake1(host1_after_host2(host2_answered));
  FakeImapServer fake2(host2_opening(host2_answered));
  ProcessResult r = run({{"--justlogin"}, side(1, fake1), side(2, fake2)});
  ASSERT_EQ(r.status, 0) << explain(r) << ::testing::PrintToString(fake1.failures());
  const Lines lines = lines_of(r.out);
  const std::size_t host1_last = last_with(lines, "Host1");
  const std::size_t host2_first = first_with(lines, "Host2");
  ASSERT_NE(host2_first, std::string::npos) << r.out;
  EXPECT_LT(host1_last, host2_first) << r.out;
  EXPECT_LT(last_with(lines, "Host1: state Authenticated"), first_with(lines, "Host2: success login")) << r.out;
  EXPECT_TRUE(fake1.wait() && fake2.wait());
  EXPECT_EQ(fake1.failures(), Lines{});
  EXPECT_EQ(fake2.failures(), Lines{});
}

// A failure of host 1 decides the status as before, and nothing of host 2,
// opened meanwhile (its server answers before host 1's), is printed: with
// host 1 failing, host 2 was never reached.
TEST(OpeningE2E, Host1FailureDecidesAndHidesHost2) {
  struct Case {
    const char* what;
    std::string host1;  // the answers to the LOGINs
    std::string host2;
    int status;
    std::string line;
  } cases[] = {
      {"host 1 refuses the login, host 2 accepts", "{tag} NO [AUTHENTICATIONFAILED] wrong", "{tag} OK logged in",
       161, "Host1 failure: Error login on [127.0.0.1] with user [user1]"},
      {"both refuse", "{tag} NO wrong", "{tag} NO wrong", 161,
       "Host1 failure: Error login on [127.0.0.1] with user [user1]"},
      {"host 1 accepts, host 2 refuses", "{tag} OK logged in", "{tag} NO wrong", 162,
       "Host2 failure: Error login on [127.0.0.1] with user [user2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate host2_answered;
    FakeImapServer fake1(host1_after_host2(host2_answered, c.host1));
    FakeImapServer fake2(host2_opening(host2_answered, c.host2));
    ProcessResult r = run({{"--justlogin"}, side(1, fake1), side(2, fake2)});
    EXPECT_EQ(r.status, c.status) << explain(r);
    const Lines lines = lines_of(r.out);
    EXPECT_NE(first_with(lines, c.line), std::string::npos) << r.out;
    if (c.status == 161) {
      EXPECT_EQ(first_with(lines, "Host2"), std::string::npos) << r.out;
    }
    if (c.status == 162) {
      EXPECT_LT(last_with(lines, "Host1"), first_with(lines, "Host2")) << r.out;
    }
  }
}

// A side with a token refresh command runs it on the terminal, so it is
// opened in its turn: the command's output comes after host 1's login.
// Host 1's answer is late so that a run opening host 2 early would show it;
// the checks are on the order of the output alone.
TEST(OpeningE2E, SideWithRefreshCommandOpensInItsTurn) {
  FakeImapServer fake1(login_script(800ms));
  Script s2;
  s2.greet()
      .expect("{tag} AUTHENTICATE XOAUTH2")
      .reply("+ ")
      .expect("{*}")
      .reply("{tag} OK logged in")
      .on("{tag} LOGOUT", {"* BYE bye", "{tag} OK bye"});
  FakeImapServer fake2(s2);
  Lines host2 = side(2, fake2);
  host2.resize(host2.size() - 4);  // no password: a token instead
  host2.insert(host2.end(), {"--nossl2", "--notls2"});
  ProcessResult r = run({{"--justlogin", "--oauthaccesstoken2", "tok", "--oauthrefreshcmd2", "echo refreshed-now"},
                         side(1, fake1), host2});
  ASSERT_EQ(r.status, 0) << explain(r);
  const Lines lines = lines_of(r.out);
  const std::size_t refreshed = std::find(lines.begin(), lines.end(), "refreshed-now") - lines.begin();
  ASSERT_LT(refreshed, lines.size()) << r.out;
  EXPECT_LT(last_with(lines, "Host1: state Authenticated"), refreshed) << r.out;
  EXPECT_LT(refreshed, first_with(lines, "Host2: success login")) << r.out;
}

// After the logins, each side's listings, NAMESPACE, LSUB forms and quota
// are all sent before the first answer is read, and host 2's listing
// after the sizes goes out with its LSUB forms: the set-up costs a round
// trip where it cost one per question. The output is a run's as before.
class SetUpE2E : public TwoServerE2E {};

TEST_F(SetUpE2E, EachSidesQuestionsGoOutTogether) {
  testing::UserLease l1 = testing::lease_spare_user(slash_);
  testing::UserLease l2 = testing::lease_spare_user(slash_);
  testing::Account a1{&slash_, l1.user()}, a2{&slash_, l2.user()};
  testing::seed_message(slash_, a1.user, "Work", "Subject: w1\r\nMessage-ID: <w1@x>\r\n\r\nwork\r\n");
  ProcessResult r = run(a1, a2, {"--debugimap", "--nofoldersizesatend"});
  ASSERT_EQ(r.status, 0) << explain(r);
  // The wire lines from the first command after the logins on, as the
  // direction and the command's name.
  Lines wire;
  bool logged_in = false;
  for (const std::string& l : lines_of(r.out)) {
    if (l == "Host2: state Authenticated") logged_in = true;
    if (!logged_in || (l.rfind("> ", 0) != 0 && l.rfind("< ", 0) != 0)) continue;
    const std::size_t name = l.find(' ', 2);
    wire.push_back(l.substr(0, 2) + l.substr(name + 1, l.find(' ', name + 1) - name - 1));
  }
  const Lines set_up{"> LIST", "> LIST", "> NAMESPACE", "> LSUB", "> LSUB",
                     "> LSUB", "> LIST", "> LIST", "> NAMESPACE", "> GETQUOTAROOT"};
  ASSERT_GE(wire.size(), set_up.size()) << r.out;
  EXPECT_EQ(Lines(wire.begin(), wire.begin() + static_cast<long>(set_up.size())), set_up) << r.out;
  // Host 2's second listing and its subscriptions, before any answer.
  const auto relist = std::find(wire.begin() + static_cast<long>(set_up.size()), wire.end(), "> LIST");
  ASSERT_LE(relist + 3, wire.end()) << r.out;
  EXPECT_EQ(Lines(relist, relist + 3), (Lines{"> LIST", "> LSUB", "> LSUB"})) << r.out;
  EXPECT_TRUE(testing::has_line(r.out, "Host1: separator [/] prefix []")) << r.out;
  EXPECT_TRUE(testing::has_line(r.out, "Host2: found 1 folders.")) << r.out;
}

}  // namespace
}  // namespace tidewell
