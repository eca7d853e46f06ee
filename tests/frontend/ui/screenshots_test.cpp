// test-label: gui
// Pictures of the main window during a run and of each dialog, for a person
// to look at (scripts/screenshot keeps them under docs/screenshots).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <wx/image.h>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/runner.hpp"
#include "frontend/ui/support/gui_test.hpp"
#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane::gui {
namespace {

std::string shot_dir() {
  const char* dir = std::getenv("CORVANE_SCREENSHOT_DIR");
  std::string out = dir != nullptr && *dir != '\0' ? dir : "screenshots";
  std::filesystem::create_directories(out);
  return out;
}

// Saves the part of the screen that shows these windows and checks that a
// picture of it was written.
void snap(const std::string& name, std::vector<wxWindow*> windows) {
  pump_for(400);
  wxRect area;
  for (wxWindow* w : windows) area.Union(w->GetScreenRect());
  area.Intersect(wxRect(wxPoint(0, 0), wxGetDisplaySize()));
  const std::string path = shot_dir() + "/" + name + ".png";
  std::filesystem::remove(path);
  const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                           std::to_string(area.x) + "+" + std::to_string(area.y);
  ASSERT_EQ(std::system(("import -window root -crop " + crop + " +repage '" + path + "'").c_str()), 0)
      << "ImageMagick's import failed";
  wxImage img;
  ASSERT_TRUE(img.LoadFile(to_wx(path), wxBITMAP_TYPE_PNG)) << path;
  EXPECT_EQ(img.GetSize(), area.GetSize());
}

class Screenshots : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    wxImage::AddHandler(new wxPNGHandler);
    // A job loaded from the batch, and an engine that copies slowly.
    for (const auto& [user, dest] : {std::pair{"alice@example.org", "alice@archive.example"},
                                     std::pair{"bob@example.org", "bob@archive.example"}}) {
      field("user")->SetValue(user);
      field("password")->SetValue("correct horse");
      field("host")->SetValue("imap.example.org");
      field("user2")->SetValue(dest);
      field("password2")->SetValue("battery staple");
      field("host2")->SetValue("imap.archive.example");
      click(button(frame_, "Add to Batch"));
    }
    choose(g_dropdown, "alice@example.org");
    write_program("tidewell",
                  "echo '++++ Host1: 3 folders, 120 messages'\n"
                  "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do\n"
                  "  echo \"msg [INBOX] $i copied  ETA: Monday 14 December 2026-12-14 10:1$((i%10)):00  1 s  "
                  "$((120-i*5))/120 msgs left\"\n"
                  "done\n"
                  "sleep 60\n");
    for (const char* f : {"365-oauth2-alice@example.org.txt", "gmail-oauth2-bob@example.org.txt"}) {
      std::ofstream(TOKENS_DIR + "/" + f) << "token";
    }
  }

  // Opens a dialog from a button, pictures it once it is up, then closes it.
  void snap_dialog(const wxString& label, const std::string& name) {
    ModalRecorder hook;
    hook.answer = [this, name](wxDialog* d) -> int {
      d->CallAfter([this, d, name] {
        snap(name, {frame_, d});
        d->EndModal(wxID_CANCEL);
      });
      return wxID_NONE;
    };
    click(button(frame_, label));
  }
};

TEST_F(Screenshots, MainWindowDuringARunAndEachDialog) {
  click(g_btn_sync);
  ASSERT_TRUE(pump_until([this] { return g_progress->IsShown() && output().find("60/120") != std::string::npos; }));
  snap("main-window", {frame_});
  snap_dialog("Advanced Options", "advanced-options");
  snap_dialog("Clear Tokens", "clear-tokens");
  snap_dialog("About", "about");
  cancel_cmd();
}

}  // namespace
}  // namespace corvane::gui
