// test-label: gui
#include <fstream>
#include <sstream>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/ui/credentials.hpp"
#include "frontend/ui/support/gui_test.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane::gui {
namespace {

// The fake engine logs its arguments and logs in when its token file exists
// (or, with a password, when TIDEWELL_PASSWORD1 is "good"); else exit 161.
const char* kEngine =
    "d=$(dirname \"$0\")\n"
    "echo \"tidewell $*\" >> \"$d/calls.txt\"\n"
    "tok=''; prev=''\n"
    "for a in \"$@\"; do [ \"$prev\" = --oauthaccesstoken1 ] && tok=$a; prev=$a; done\n"
    "if [ -n \"$tok\" ]; then [ -f \"$tok\" ] && exit 0; exit 161; fi\n"
    "[ \"$TIDEWELL_PASSWORD1\" = good ] && exit 0; exit 161\n";

// The fake token program logs its arguments and writes the token file
// unless FAIL exists in the data directory.
const char* kTokenmint =
    "d=$(dirname \"$0\")\n"
    "echo \"tokenmint $*\" >> \"$d/calls.txt\"\n"
    "[ -f \"$d/FAIL\" ] && exit 3\n"
    "echo access-token > \"$5\"\n";

class Credentials : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    write_program("tidewell", kEngine);
    write_program("tokenmint", kTokenmint);
  }
  std::string calls() {
    std::ifstream in(home_ + "/calls.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Finds a button whose label appears once in each account pane; pane 0 is the source and pane 1
  // the destination, taken in the order that descendants() lists them. If the label is not found
  // exactly twice, it records a failure and returns nullptr.
  wxButton* pane_button(const wxString& label, int pane) {
    std::vector<wxButton*> found;
    for (wxWindow* w : descendants(frame_)) {
      auto* b = dynamic_cast<wxButton*>(w);
      if (b != nullptr && b->GetLabel() == label) found.push_back(b);
    }
    EXPECT_EQ(found.size(), 2u) << label;
    return found.size() == 2 ? found[pane] : nullptr;
  }
};

// Set only to the gmail provider, with no password. The first login passes the token file, which
// does not exist yet, so the fake engine exits 161. The token program then writes that file, since
// $5 is the path after --token_file, and the retried login finds it and exits 0. The padded user
// name must reach every call trimmed.
TEST_F(Credentials, CheckLoginRefusedWithAMarkerRefreshesOnceAndRetries) {
  Current.set("oauth", "gmail");
  field("user")->SetValue("  alice  ");
  field("host")->SetValue("imap.example");
  click(pane_button("Check Login", 0));
  wait_idle();
  const std::string token = TOKENS_DIR + "/gmail-oauth2-alice.txt";
  const std::string login = "tidewell --justlogin --showpasswords --user1 alice --host1 imap.example "
                            "--oauthaccesstoken1 " + token;
  const std::string c = calls();
  // The first logged line must begin with the full login command, so the first call is the token
  // login and not the refresh.
  EXPECT_EQ(c.substr(0, c.find('\n') + 1).rfind(login, 0), 0u) << c;
  EXPECT_NE(c.find("\ntokenmint --provider gmail alice --token_file " + token + "\n"), std::string::npos) << c;
  // Two logins and one refresh, in that order.
  EXPECT_EQ(c.find("tidewell", c.find("tokenmint")) != std::string::npos, true) << c;
  // Exactly three runs were logged: login, refresh, login. A second refresh or a third login would
  // make this count fail.
  std::istringstream lines(c);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) ++n;
  EXPECT_EQ(n, 3) << c;
  EXPECT_NE(output().find("Exit code: 0\n"), std::string::npos) << output();
}

// FAIL makes the fake token program exit 3 before it writes the file, so the login must not be
// tried again. The "365" provider is passed to the token program as office365. The host was never
// set, so the engine gets an empty --host1 value, which shows as the double blank.
TEST_F(Credentials, CheckLoginRefreshFailureIsNotRetried) {
  std::ofstream(home_ + "/FAIL") << "";
  Current.set("oauth2", "365");
  field("user2")->SetValue("bob");
  click(pane_button("Check Login", 1));
  wait_idle();
  const std::string c = calls();
  // The destination pane's account goes to the engine as its side 1.
  EXPECT_NE(c.find("tidewell --justlogin --showpasswords --user1 bob --host1  --oauthaccesstoken1 " + TOKENS_DIR +
                   "/365-oauth2-bob.txt"),
            std::string::npos)
      << c;
  EXPECT_NE(c.find("tokenmint --provider office365 bob"), std::string::npos) << c;
  EXPECT_EQ(c.find("tidewell", c.find("tokenmint")), std::string::npos) << c;
  EXPECT_NE(output().find("[Token refresh failed (exit 3) -- login not retried]"), std::string::npos) << output();
}

// The user typed a password and no oauth provider is set, so the engine gets --password1.
// TIDEWELL_PASSWORD1 is not "good", so it exits 161, and this failure must not start a token
// refresh. The shown command hides the password as ***.
TEST_F(Credentials, CheckLoginWithPasswordHasNoFollowUp) {
  field("user")->SetValue("carol");
  field("password")->SetValue("wrong");
  click(pane_button("Check Login", 0));
  wait_idle();
  const std::string c = calls();
  EXPECT_EQ(c.find("tokenmint"), std::string::npos) << c;
  EXPECT_NE(c.find("--password1"), std::string::npos) << c;
  EXPECT_NE(output().find("Exit code: 161\n"), std::string::npos);
  EXPECT_NE(output().find("--password1 ***"), std::string::npos) << output();
}

// Pressing the destination pane's token button stores only that side: the trimmed user, the
// password, the Office 365 host and oauth2 = "365". Keys it does not own, such as debug, are kept,
// and "user" is never created. Only the pressed button is relabeled; the same button in the other
// pane keeps its label.
TEST_F(Credentials, TokenButtonSuccessStoresTheSideAndRelabels) {
  field("user2")->SetValue(" dave ");
  field("password2")->SetValue("secret");
  Current.set("debug", true);
  wxButton* other = pane_button("Get 365 Token", 0);
  wxButton* pressed = pane_button("Get 365 Token", 1);
  click(pressed);
  wait_idle();
  pump_for(100);  // the host and label changes come after the finish
  EXPECT_EQ(job_text(Current, "user2"), "dave");
  EXPECT_EQ(job_text(Current, "password2"), "secret");
  EXPECT_EQ(job_text(Current, "host2"), OFFICE365_IMAP_HOST);
  EXPECT_EQ(job_text(Current, "oauth2"), "365");
  EXPECT_EQ(Current.find("user"), nullptr);
  EXPECT_TRUE(Current.find("debug") != nullptr);
  EXPECT_EQ(field("host2")->GetValue(), OFFICE365_IMAP_HOST);
  EXPECT_EQ(pressed->GetLabel(), "O365 Authorized");
  EXPECT_EQ(other->GetLabel(), "Get 365 Token");
  EXPECT_NE(calls().find("tokenmint --provider office365 dave --token_file " + TOKENS_DIR + "/365-oauth2-dave.txt"),
            std::string::npos)
      << calls();
}

// With FAIL present the token program exits 3, so the job stays empty and neither the button label
// nor the host field changes.
TEST_F(Credentials, TokenButtonFailureChangesNothing) {
  std::ofstream(home_ + "/FAIL") << "";
  field("user")->SetValue("erin");
  wxButton* gmail = nullptr;
  // Takes the first "Get Gmail Token" button in descendant order, which is the one in the first
  // pane.
  for (wxWindow* w : descendants(frame_)) {
    auto* b = dynamic_cast<wxButton*>(w);
    if (b != nullptr && b->GetLabel() == "Get Gmail Token") {
      gmail = b;
      break;
    }
  }
  click(gmail);
  wait_idle();
  pump_for(100);
  EXPECT_TRUE(Current.empty());
  EXPECT_EQ(gmail->GetLabel(), "Get Gmail Token");
  EXPECT_EQ(field("host")->GetValue(), "");
}

// The token step fills host1 with the Gmail host. The sync started next must pass the same
// trimmed-user token file that the token step wrote, and also --gmail1.
TEST_F(Credentials, TokenThenSyncUseTheSameTokenFile) {
  field("user")->SetValue(" frank ");
  click(pane_button("Get Gmail Token", 0));
  wait_idle();
  pump_for(100);
  click(g_btn_sync);
  wait_idle();
  const std::string token = TOKENS_DIR + "/gmail-oauth2-frank.txt";
  EXPECT_NE(calls().find("--user1 frank --host1 imap.gmail.com --oauthaccesstoken1 " + token), std::string::npos)
      << calls();
  EXPECT_NE(calls().find("--gmail1"), std::string::npos);
}

}  // namespace
}  // namespace corvane::gui
