// test-label: gui
// The main path as a user takes it, with the real engine against the local
// Dovecot servers that scripts/test starts.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <wx/stattext.h>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/seams.hpp"
#include "frontend/ui/support/gui_test.hpp"
#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"
#include "frontend/ui/wx_ui.hpp"
#include "support/dovecot.hpp"
#include "support/process.hpp"

namespace corvane::gui {
namespace {

namespace tw = tidewell::testing;

// The window's own Ui, also remembering every gauge value it was given.
struct GaugeSpy : WxUi {
  // Keeps every value in call order, so the test can check afterwards that the gauge reached 100
  // at some point during the run, not only what it ended at.
  std::vector<int> values;
  void set_gauge_value(int value) override {
    values.push_back(value);
    // Passing each value on keeps the real gauge up to date, which the label check after the run
    // depends on.
    WxUi::set_gauge_value(value);
  }
};

// The id becomes the Message-ID, so the four seeded messages (in1 to in3, w1) each carry a
// distinct one; lines end in CRLF as IMAP messages do.
std::string mail(const std::string& id, const std::string& subject) {
  return "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         "@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nbody of " + subject + "\r\n";
}

class MainPath : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The engine writes its log under its working directory, which it inherits.
    old_cwd_ = std::filesystem::current_path();
    // The directory is changed before any command starts, and TearDown restores old_cwd_ so later
    // tests start where they did before.
    std::filesystem::current_path(home_);
    // The symlink puts the real engine at home_/tidewell, where the window runs its program.
    std::filesystem::create_symlink(tw::tidewell_bin(), home_ + "/tidewell");
  }
  void TearDown() override {
    // The directory is restored before the base TearDown, the reverse of SetUp's order.
    std::filesystem::current_path(old_cwd_);
    WindowTest::TearDown();
  }
  std::filesystem::path old_cwd_;
};

TEST_F(MainPath, SyncCopiesTheSourceMailIntoTheDestination) {
  const auto server = tw::slash_server();
  ASSERT_TRUE(server.has_value());
  // Two separate leased users: src is seeded here, dst is only read after the sync.
  tw::UserLease src = tw::lease_spare_user(*server);
  tw::UserLease dst = tw::lease_spare_user(*server);
  // Three INBOX messages plus one in Work make the four that "0/4 msgs left" expects below.
  for (int i = 1; i <= 3; ++i) {
    tw::seed_message(*server, src.user(), "INBOX", mail("in" + std::to_string(i), "inbox " + std::to_string(i)));
  }
  tw::seed_message(*server, src.user(), "Work", mail("w1", "work 1"));

  GaugeSpy spy;
  // Gauge values go through spy until set_ui(nullptr) below, which runs before spy leaves scope.
  set_ui(&spy);

  // The two accounts typed into the panes, the servers' port in Advanced Options.
  field("user")->SetValue(to_wx(src.user()));
  field("password")->SetValue(to_wx(src.password()));
  field("host")->SetValue(to_wx(server->host));
  field("user2")->SetValue(to_wx(dst.user()));
  field("password2")->SetValue(to_wx(dst.password()));
  field("host2")->SetValue(to_wx(server->host));
  {
    ModalRecorder hook;
    // Fills every Custom IMAP Port field and returns wxID_OK, so the dialog keeps the values as if
    // a user had pressed OK.
    hook.answer = [&](wxDialog* d) {
      int filled = 0;
      for (wxWindow* w : descendants(d)) {
        auto* label = dynamic_cast<wxStaticText*>(w);
        if (label == nullptr || label->GetLabel() != "Custom IMAP Port") continue;
        // The field right after the label on the same page.
        const wxWindowList& siblings = label->GetParent()->GetChildren();
        auto it = siblings.Find(label);
        // This relies on the port field being the label's next sibling; the count of two (one per
        // account) catches a pane where no label was found.
        auto* port = dynamic_cast<wxTextCtrl*>(it->GetNext()->GetData());
        port->SetValue(std::to_string(server->port));
        ++filled;
      }
      EXPECT_EQ(filled, 2);
      return static_cast<int>(wxID_OK);
    };
    click(button(frame_, "Advanced Options"));
  }
  // port2 in Current shows that the second pane's port was kept after OK.
  ASSERT_NE(Current.find("port2"), nullptr);

  click(g_btn_sync);
  // Cancel being enabled right after the click shows the command has started.
  EXPECT_TRUE(g_btn_cancel->IsEnabled());
  wait_idle(90000);
  set_ui(nullptr);
  install_window_ui();

  const std::string out = output();
  EXPECT_NE(out.find("--password1 *** "), std::string::npos) << out;
  EXPECT_EQ(out.find(src.password()), std::string::npos) << "password shown in the output pane";
  EXPECT_NE(out.find("msg "), std::string::npos) << out;
  EXPECT_NE(out.find("0/4 msgs left"), std::string::npos) << out;
  EXPECT_NE(out.find("\nExit code: 0\n"), std::string::npos) << out;
  ASSERT_FALSE(spy.values.empty());
  // The maximum is checked, not the last value, so a later reset of the gauge does not hide a run
  // that reached 100.
  EXPECT_EQ(*std::max_element(spy.values.begin(), spy.values.end()), 100);
  EXPECT_TRUE(g_progress->label().StartsWith("Finished sync at ")) << g_progress->label();
  EXPECT_FALSE(g_btn_cancel->IsEnabled());

  // Work is checked by its subject as well, showing that the message landed in the folder of the
  // same name.
  EXPECT_EQ(tw::list_messages(*server, dst.user(), "INBOX").size(), 3u);
  const auto work = tw::list_messages(*server, dst.user(), "Work");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_NE(work[0].body.find("Subject: work 1"), std::string::npos);
}

}  // namespace
}  // namespace corvane::gui
