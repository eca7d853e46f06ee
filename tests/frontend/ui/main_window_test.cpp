// test-label: gui
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>

#include "frontend/jobs/job.hpp"
#include "frontend/jobs/line_splitter.hpp"
#include "frontend/jobs/runner.hpp"
#include "frontend/ui/accessible.hpp"
#include "frontend/ui/layout.hpp"
#include "frontend/ui/support/gui_test.hpp"
#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"
#include "support/stuck_guard.hpp"
#include "util/spawn.hpp"

// What GTK tells assistive tools about a widget's focus; wxWidgets declares
// only the widget type.
extern "C" int gtk_widget_get_can_focus(GtkWidget* widget);

namespace corvane::gui {
namespace {

using MainWindow = WindowTest;

// Everything written to standard error (GTK's warnings among it) while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/corvane-stderr-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    restore();
    close(fd_);
    std::filesystem::remove(path_);
  }
  // What was written, after which standard error goes where it went before.
  std::string take() {
    restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(CorvaneProgram, WithoutADisplayExitsNonZeroWithOneLine) {
  char tmpl[] = "/tmp/corvane-nodisplay-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  // As scripts/test runs it (GDK_BACKEND=x11), and with GTK choosing itself.
  for (const std::vector<std::string>& unset :
       {std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "CORVANE_HOME"},
        std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY", "CORVANE_HOME", "GDK_BACKEND"}}) {
    util::SpawnSpec launch;
    launch.argv = {std::string(TW_BINARY_DIR) + "/corvane"};
    launch.env = util::environment_without(unset);
    launch.env.push_back("CORVANE_HOME=" + home);
    launch.out = util::SpawnSpec::Out::Pipe;
    launch.err = util::SpawnSpec::Out::Merged;
    const util::RunResult r = util::run(launch, "", {30});
    ASSERT_EQ(r.outcome, util::RunResult::Outcome::exited) << r.error;
    EXPECT_NE(r.status, 0) << unset.size();
    EXPECT_EQ(r.output,
              "corvane: cannot open a graphical display; corvane needs one (is DISPLAY or WAYLAND_DISPLAY set?)\n")
        << unset.size();
  }
  std::filesystem::remove_all(home);
}

TEST_F(MainWindow, StartUpState) {
  EXPECT_EQ(frame_->GetSize(), wxSize(1060, 720));
  EXPECT_EQ(frame_->GetTitle(), "Corvane");
  ASSERT_NE(g_btn_cancel, nullptr);
  EXPECT_FALSE(g_btn_cancel->IsEnabled());
  ASSERT_NE(g_progress, nullptr);
  EXPECT_FALSE(g_progress->IsShown());
  EXPECT_EQ(g_progress->value(), 0);
  EXPECT_EQ(g_progress->label(), "");
  EXPECT_EQ(output(), "");
  ASSERT_NE(g_dropdown, nullptr);
  EXPECT_EQ(g_dropdown->GetCount(), 0u);
  EXPECT_EQ(g_btn_sync->GetLabel(), "Sync");
  wxButton* remove = button(frame_, "Remove");
  ASSERT_NE(remove, nullptr);
  EXPECT_FALSE(remove->IsEnabled());
  // Fields: three per pane, empty, the passwords masked.
  for (const char* key : {"user", "password", "host", "user2", "password2", "host2"}) {
    ASSERT_NE(field(key), nullptr) << key;
    EXPECT_EQ(field(key)->GetValue(), "") << key;
  }
  EXPECT_TRUE(field("password")->HasFlag(wxTE_PASSWORD));
  EXPECT_TRUE(field("password2")->HasFlag(wxTE_PASSWORD));
  EXPECT_FALSE(field("user")->HasFlag(wxTE_PASSWORD));
  EXPECT_TRUE(Current.empty());
}

TEST_F(MainWindow, MissingIconsRaiseNoBoxes) {
  // The private data directory has no icons/: build a second window on it.
  ModalRecorder boxes;
  auto* other = new Frame(nullptr);
  other->Show();
  pump_for(200);
  EXPECT_TRUE(boxes.shown.empty());
  other->Destroy();
  pump_for(20);
}

TEST_F(MainWindow, IconsOfEverySizeFromTheDataDirectory) {
  // The build lays out its icons next to the engine.
  const char* engine = std::getenv("TIDEWELL_BIN");
  ASSERT_NE(engine, nullptr) << "TIDEWELL_BIN is set by ctest";
  const std::filesystem::path built = std::filesystem::path(engine).parent_path() / "icons";
  std::filesystem::copy(built, home_ + "/icons");
  std::filesystem::remove(home_ + "/icons/corvane_48x48.png");
  { std::ofstream(home_ + "/icons/corvane_64x64.png") << "not a png"; }
  ModalRecorder boxes;
  auto* other = new Frame(nullptr);
  EXPECT_EQ(other->GetIcons().GetIconCount(), 5u);
  EXPECT_TRUE(other->GetIcons().GetIcon(wxSize(16, 16)).IsOk());
  EXPECT_EQ(other->GetIcons().GetIcon(wxSize(512, 512)).GetWidth(), 512);
  other->Destroy();
  pump_for(20);
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(MainWindow, EveryFieldFollowsItsLabel) {
  // GTK links a field to the label created right before it, for screen readers.
  for (const char* key : {"user", "password", "host", "user2", "password2", "host2"}) {
    wxWindow* f = field(key);
    const wxWindowList& siblings = f->GetParent()->GetChildren();
    wxWindow* before = nullptr;
    for (wxWindow* w : siblings) {
      if (w == f) break;
      before = w;
    }
    ASSERT_NE(before, nullptr) << key;
    EXPECT_TRUE(dynamic_cast<wxStaticText*>(before) != nullptr) << key;
  }
}

TEST_F(MainWindow, CredentialPanesShareTheWidthAndOnlyTheOutputGrows) {
  const int user_w = field("user")->GetSize().x;
  EXPECT_EQ(field("user2")->GetSize().x, user_w);
  const int out_h = g_output->GetSize().y;
  const wxPoint sync_at = g_btn_sync->GetPosition();
  frame_->SetSize(1260, 820);
  pump_until([&] { return g_output->GetSize().y != out_h; }, 3000);
  EXPECT_EQ(g_output->GetSize().y, out_h + 100);
  EXPECT_EQ(g_btn_sync->GetPosition(), sync_at);
  EXPECT_EQ(field("user2")->GetSize().x, field("user")->GetSize().x);
  EXPECT_GT(field("user")->GetSize().x, user_w);
}

TEST_F(MainWindow, GaugeTakesItsRoomFromTheOutputArea) {
  const int out_h = g_output->GetSize().y;
  _progress_set_visible(true);
  EXPECT_TRUE(g_progress->IsShown());
  EXPECT_EQ(g_output->GetSize().y, out_h - TextGauge::HEIGHT - 8);
  EXPECT_EQ(g_progress->GetSize().y, TextGauge::HEIGHT);
  _progress_set_visible(false);
  EXPECT_EQ(g_output->GetSize().y, out_h);
}

TEST_F(MainWindow, RelayoutFitsARelabelledButton) {
  const int w = g_btn_sync->GetSize().x;
  g_btn_sync->SetLabel("Sync a-rather-long-batch-key@example.org");
  _relayout(g_btn_sync);
  EXPECT_GT(g_btn_sync->GetSize().x, w + 100);
  EXPECT_EQ(g_btn_sync->GetSize(), g_btn_sync->GetBestSize());
  // The row was laid out again: Test Run moved right of the wider button.
  wxButton* test = button(frame_, "Test Run");
  EXPECT_GE(test->GetPosition().x, g_btn_sync->GetPosition().x + g_btn_sync->GetSize().x);
  // Null and hidden widgets are left alone.
  _relayout(nullptr);
  test->Hide();
  const wxSize before = test->GetSize();
  test->SetLabel("Test Run with a longer label");
  _relayout(test);
  EXPECT_EQ(test->GetSize(), before);
}

TEST_F(MainWindow, ClosingTheWindowLeavesARunningCommandAlone) {
  write_program("tidewell", "echo started\nsleep 30\n");
  click(g_btn_sync);
  ASSERT_TRUE(pump_until([this] { return output().find("started") != std::string::npos; }));
  const int pid = running_pid().value_or(-1);
  frame_->Close();
  frame_ = nullptr;
  pump_for(300);  // timer ticks with no window to write to
  EXPECT_EQ(g_output, nullptr);
  EXPECT_TRUE(cmd_running());
  EXPECT_EQ(kill(pid, 0), 0) << "the child was stopped";
  cancel_cmd();
  EXPECT_FALSE(cmd_running());
}

// A line that never ends arrives in the output area as lines of a piece
// each, however long it grows and however many tabs it holds, so each tick
// stays short and a click on Cancel is taken within a tick or two.
TEST_F(MainWindow, AnEndlessLineArrivesAsLinesOfAPieceAndCancelIsTaken) {
  struct Case {
    std::string name;
    std::string writer;
    std::string unit;   // what the line is made of
    std::string shown;  // a unit as the area shows it
  };
  const Case cases[] = {
      {"one byte", "tr '\\0' a < /dev/zero\n", "a", "a"},
      {"two bytes", "yes '\xC3\xA9' | tr -d '\\n'\n", "\xC3\xA9", "\xC3\xA9"},
      {"three bytes", "yes '\xE2\x82\xAC' | tr -d '\\n'\n", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      // The area lays out a line's tab stops in time growing with the square of their number.
      {"tabs", "tr '\\0' '\\t' < /dev/zero\n", "\t", "\t"},
      // GTK would drop every piece of NULs, showing nothing at all.
      {"NULs", "cat /dev/zero\n", std::string(1, '\0'), "\xEF\xBF\xBD"},
      // Drawn as boxes, each many times slower to lay out than a letter: a
      // tick takes longer than the timer's interval.
      {"control characters", "tr '\\0' '\\1' < /dev/zero\n", "\x01", "\x01"},
  };
  tidewell::testing::returns_or_exits([&] {
    // Each piece is a line of its own; a window that lays out one growing line
    // falls behind ever more with each tick and never answers again.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // As many units as fit into a piece's bytes and tabs.
      const std::size_t tabs = static_cast<std::size_t>(std::count(c.unit.begin(), c.unit.end(), '\t'));
      std::string piece;
      for (std::size_t n = 1; n * c.unit.size() <= LINE_PIECE_BYTES && n * tabs <= LINE_PIECE_TABS; ++n)
        piece += c.shown;
      // A tick shows what it takes until TICK_MAX_BYTES, in TICK_MAX_LINES at most.
      const std::size_t entry = piece.size() + 1;
      const int pieces_per_tick = static_cast<int>(std::min(TICK_MAX_LINES, (TICK_MAX_BYTES + entry - 1) / entry));
      // The pieces the area shows after its two header lines, up to the first other line.
      auto pieces_shown = [&] {
        int n = 0;
        for (int i = 2; i < g_output->GetNumberOfLines() && from_wx(g_output->GetLineText(i)) == piece; ++i) ++n;
        return n;
      };
      write_program("tidewell", c.writer);
      click(g_btn_sync);
      ASSERT_TRUE(cmd_running());
      ASSERT_TRUE(pump_until([&] { return pieces_shown() >= 4 * pieces_per_tick; })) << g_output->GetNumberOfLines();
      const int pid = running_pid().value_or(-1);
      // A real click, through the display, as the user makes it.
      wxUIActionSimulator user;
      user.MouseMove(g_btn_cancel->GetScreenRect().GetPosition() + g_btn_cancel->GetSize() / 2);
      const int before = pieces_shown();
      user.MouseClick();
      ASSERT_TRUE(pump_until([] { return !cmd_running(); }));
      const int shown = pieces_shown();
      EXPECT_LE(shown - before, 2 * pieces_per_tick);
      // After the pieces: the cancel's lines, and nothing else.
      const std::string out = output();
      std::string want;
      for (int i = 0; i < shown; ++i) want += piece + "\n";
      want += "\n[Cancelled (killed PID " + std::to_string(pid) + ")]\n" + std::string(60, '-') + "\nExit code: 130\n";
      EXPECT_TRUE(out.ends_with(want)) << out.size() << " " << shown;
      EXPECT_FALSE(g_btn_cancel->IsEnabled());
    }
  }, "the window has stopped answering");
  wxUIActionSimulator().MouseMove(0, 0);  // no later window finds the pointer over a button
}

// Starting a command resets the output area however much it holds: after a
// flood the next command's header and output are all it shows, in an area
// of the same place, kind and font, right after Cancel in the tab order and
// keeping the keyboard focus.
TEST_F(MainWindow, ANewCommandAfterAFloodShowsOnlyItsOwnOutput) {
  const std::string dashes(60, '-');
  write_program("tidewell", "yes 'flood line' | head -n 20000\n");
  click(g_btn_sync);
  wait_idle();
  ASSERT_TRUE(output().ends_with("flood line\n" + dashes + "\nExit code: 0\n")) << output().size();
  const wxRect rect = g_output->GetRect();
  g_output->SetFocus();
  pump_for(50);
  ASSERT_EQ(wxWindow::FindFocus(), g_output);
  write_program("tidewell", "echo second\n");
  click(g_btn_sync);
  wait_idle();
  const std::string out = output();
  EXPECT_TRUE(out.starts_with("Running: " + home_ + "/tidewell")) << out.substr(0, 200);
  EXPECT_EQ(out.substr(out.find('\n') + 1), dashes + "\nsecond\n" + dashes + "\nExit code: 0\n");
  EXPECT_EQ(g_output->GetRect(), rect);
  EXPECT_TRUE(g_output->IsMultiLine());
  EXPECT_FALSE(g_output->IsEditable());
  EXPECT_TRUE(g_output->HasFlag(wxTE_DONTWRAP));
  EXPECT_EQ(g_output->GetFont().GetFamily(), wxFONTFAMILY_TELETYPE);
  EXPECT_EQ(g_output->GetFont().GetPointSize(), 10);
  const wxWindowList& siblings = g_output->GetParent()->GetChildren();
  const auto cancel_at = std::find(siblings.begin(), siblings.end(), g_btn_cancel);
  ASSERT_NE(cancel_at, siblings.end());
  EXPECT_EQ(*std::next(cancel_at), g_output);
  EXPECT_EQ(std::count(siblings.begin(), siblings.end(), g_output), 1);
  EXPECT_EQ(wxWindow::FindFocus(), g_output);
}

// An engine line holding a NUL reaches the output area whole, the NUL shown
// as U+FFFD, and so do the lines around it: GTK would refuse a text holding
// a NUL and drop the line with a warning.
TEST_F(MainWindow, ALineWithANulIsShownWholeWithoutAWarning) {
  write_program("tidewell", "echo line-a\nprintf 'line-b\\0zz\\n'\necho line-c\nexit 3\n");
  StderrCapture err;
  click(g_btn_sync);
  wait_idle();
  const std::string warnings = err.take();
  const std::string dashes(60, '-');
  const std::string out = output();
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            dashes + "\nline-a\nline-b\xEF\xBF\xBDzz\nline-c\n" + dashes + "\nExit code: 3\n");
  EXPECT_EQ(warnings.find("Gtk-CRITICAL"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("Gtk-WARNING"), std::string::npos) << warnings;
  // The window's own lines take the same way into the area.
  StderrCapture err2;
  say("said" + std::string(1, '\0') + "after");
  EXPECT_TRUE(output().ends_with("Exit code: 3\nsaid\xEF\xBF\xBD" "after\n")) << output();
  EXPECT_EQ(err2.take(), "");
}

// Whatever bytes an engine line holds, the line reaches the output area with
// the rest of it, each byte GTK would refuse shown as U+FFFD, and GTK says
// nothing; a character cut by a piece's end is shown whole in the next piece.
TEST_F(MainWindow, OddBytesInALineAreShownInPlaceWithoutAWarning) {
  const std::string FFFD = "\xEF\xBF\xBD";
  const std::string xs(LINE_PIECE_BYTES - 2, 'x');
  const std::string tabs(LINE_PIECE_TABS, '\t');
  struct Case {
    std::string name;
    std::string bytes;  // what the engine writes
    std::string shown;  // what the area shows of it
  };
  const Case cases[] = {
      {"NULs", std::string("a\0b\0\0c\n", 7), "a" + FFFD + "b" + FFFD + FFFD + "c\n"},
      {"invalid bytes", "a\xFF b\xFE c\xC0 d\xC1 e\xF5\n", "a" + FFFD + " b" + FFFD + " c" + FFFD + " d" + FFFD +
                                                              " e" + FFFD + "\n"},
      {"lone continuation bytes", "a\x80\xBF b\n", "a" + FFFD + FFFD + " b\n"},
      {"overlong forms", "a\xC0\x80 b\xE0\x80\xAF c\xF0\x80\x80\xAF\n",
       "a" + FFFD + FFFD + " b" + FFFD + FFFD + FFFD + " c" + FFFD + FFFD + FFFD + FFFD + "\n"},
      {"surrogates", "a\xED\xA0\x80 b\xED\xBF\xBF\n", "a" + FFFD + FFFD + FFFD + " b" + FFFD + FFFD + FFFD + "\n"},
      {"past U+10FFFF", "a\xF4\x90\x80\x80 b\n", "a" + FFFD + FFFD + FFFD + FFFD + " b\n"},
      {"cut short at the line end", "a\xF0\x9F\x98\nb\xE2\x82\r\nc\xC3\rd\n",
       "a" + FFFD + "\nb" + FFFD + "\nc" + FFFD + "\nd\n"},
      {"carriage returns", "a\rb\r\n\r\rc\n", "a\nb\n\n\nc\n"},
      {"C0 controls", "a\x01\x02\x07\x08\x0B\x0C\x0E\x1B\x1F\x7F b\n",
       "a\x01\x02\x07\x08\x0B\x0C\x0E\x1B\x1F\x7F b\n"},
      {"C1 controls", "a\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F b\n", "a\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F b\n"},
      {"noncharacters", "a\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xF4\x8F\xBF\xBF b\n",
       "a\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\xF4\x8F\xBF\xBF b\n"},
      {"separators", "a\xE2\x80\xA8 b\xE2\x80\xA9 c\n", "a\xE2\x80\xA8 b\xE2\x80\xA9 c\n"},
      {"four bytes across a piece's end", xs + "\xF0\x9F\x98\x80y\n", xs + "\n\xF0\x9F\x98\x80y\n"},
      {"a surrogate at a piece's end", xs + "\xED\xA0\x80y\n", xs + FFFD + FFFD + "\n" + FFFD + "y\n"},
      {"tabs past a piece's then odd bytes", tabs + "\t\x01" + std::string(1, '\0') + "\xF0\x9F\x98\x80\n",
       tabs + "\n\t\x01" + FFFD + "\xF0\x9F\x98\x80\n"},
  };
  const std::string dashes(60, '-');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(home_ + "/bytes", std::ios::binary) << c.bytes;
    write_program("tidewell", "echo before\ncat \"$(dirname \"$0\")/bytes\"\necho after\n");
    StderrCapture err;
    click(g_btn_sync);
    wait_idle();
    const std::string warnings = err.take();
    const std::string out = output();
    EXPECT_EQ(out.substr(out.find('\n') + 1),
              dashes + "\nbefore\n" + c.shown + "after\n" + dashes + "\nExit code: 0\n");
    // GTK's, Pango's and GLib's complaints alike.
    EXPECT_EQ(warnings.find("-CRITICAL"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("-WARNING"), std::string::npos) << warnings;
  }
}

// A screen reader can say what the output area and the gauge are, also for
// the new output area each command puts in place.
TEST_F(MainWindow, TheOutputAreaAndTheGaugeHaveAccessibleNames) {
  EXPECT_EQ(from_wx(accessible_name(g_output)), "Output");
  EXPECT_EQ(from_wx(accessible_name(g_progress)), "Progress");
  EXPECT_EQ(from_wx(g_output->GetName()), "Output");
  EXPECT_EQ(from_wx(g_progress->GetName()), "Progress");
  wxTextCtrl* first = g_output;
  write_program("tidewell", "echo done\n");
  click(g_btn_sync);
  wait_idle();
  ASSERT_NE(g_output, first);
  EXPECT_EQ(from_wx(accessible_name(g_output)), "Output");
  EXPECT_EQ(from_wx(g_output->GetName()), "Output");
}

// Tab goes round the whole window, the output area among its stops, and
// never stops at the gauge, which only shows progress, also once it is shown.
TEST_F(MainWindow, TabStopsAtTheOutputAreaButNeverAtTheGauge) {
  write_program("tidewell", "echo done\n");
  click(g_btn_sync);
  wait_idle();
  ASSERT_TRUE(g_progress->IsShown());
  field("user")->SetFocus();
  pump_for(50);
  ASSERT_EQ(wxWindow::FindFocus(), field("user"));
  wxUIActionSimulator user;
  std::vector<wxWindow*> stops;
  for (int i = 0; i < 40 && (stops.empty() || stops.back() != field("user")); ++i) {
    user.Char(WXK_TAB);
    pump_for(30);
    stops.push_back(wxWindow::FindFocus());
  }
  ASSERT_EQ(stops.back(), field("user")) << "Tab did not come round in " << stops.size() << " presses";
  EXPECT_EQ(std::count(stops.begin(), stops.end(), g_output), 1);
  EXPECT_EQ(std::count(stops.begin(), stops.end(), g_progress), 0);
  EXPECT_EQ(std::count(stops.begin(), stops.end(), nullptr), 0);
  // Nor does GTK offer it: assistive tools would list it as focusable.
  EXPECT_FALSE(gtk_widget_get_can_focus(g_progress->GetHandle()));
  EXPECT_FALSE(gtk_widget_get_can_focus(g_progress->GetConnectWidget()));
  // A click on the gauge leaves the focus where it was.
  user.MouseMove(g_progress->GetScreenRect().GetPosition() + g_progress->GetSize() / 2);
  user.MouseClick();
  pump_for(50);
  EXPECT_EQ(wxWindow::FindFocus(), field("user"));
  user.MouseMove(0, 0);  // no later window finds the pointer over it
}

TEST_F(MainWindow, CancelIsInertWhileDisabled) {
  click(g_btn_cancel);
  EXPECT_EQ(output(), "");
}

// The gauge drawn into a bitmap, so its pixels can be read back exactly.
class GaugePixels : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = new wxFrame(nullptr, wxID_ANY, "gauge");
    gauge_ = new TextGauge(frame_);
    gauge_->SetBackgroundColour(wxColour(200, 200, 200));
  }
  void TearDown() override { frame_->Destroy(); }

  wxImage render(int w, int h) {
    wxBitmap bmp(w, h, 24);
    wxMemoryDC dc(bmp);
    gauge_->draw(dc, w, h);
    dc.SelectObject(wxNullBitmap);
    return bmp.ConvertToImage();
  }
  static wxColour at(const wxImage& img, int x, int y) {
    return wxColour(img.GetRed(x, y), img.GetGreen(x, y), img.GetBlue(x, y));
  }
  // Columns [x0, x1) of img hold a pixel of exactly colour c.
  static bool has(const wxImage& img, int x0, int x1, const wxColour& c) {
    for (int x = x0; x < x1; ++x)
      for (int y = 0; y < img.GetHeight(); ++y)
        if (at(img, x, y) == c) return true;
    return false;
  }

  wxFrame* frame_ = nullptr;
  TextGauge* gauge_ = nullptr;
  const wxColour fill_ = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
  const wxColour over_ = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
  const wxColour text_ = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
  const wxColour back_{200, 200, 200};
};

TEST_F(GaugePixels, ValueIsClampedAndFillIsTruncated) {
  gauge_->SetValue(-5);
  EXPECT_EQ(gauge_->value(), 0);
  gauge_->SetValue(150);
  EXPECT_EQ(gauge_->value(), 100);
  EXPECT_EQ(TextGauge::fill_width(300, 33), 99);
  EXPECT_EQ(TextGauge::fill_width(300, 100), 300);
  EXPECT_EQ(TextGauge::fill_width(301, 50), 150);
  EXPECT_EQ(TextGauge::fill_width(0, 50), 0);
}

TEST_F(GaugePixels, FillEdgeAndLabelColoursOnBothSides) {
  ASSERT_NE(over_, text_);
  gauge_->SetValue(50);
  gauge_->SetLabel("MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM");
  const wxImage img = render(301, 22);
  // Row 0 is above the glyphs: fill up to x = 149, background from x = 150.
  EXPECT_EQ(at(img, 0, 0), fill_);
  EXPECT_EQ(at(img, 149, 0), fill_);
  EXPECT_EQ(at(img, 150, 0), back_);
  EXPECT_EQ(at(img, 300, 0), back_);
  // The label crosses the edge: highlight text left of it, window text right.
  EXPECT_TRUE(has(img, 0, 150, over_));
  EXPECT_FALSE(has(img, 0, 150, text_));
  EXPECT_TRUE(has(img, 150, 301, text_));
  EXPECT_FALSE(has(img, 150, 301, over_));
  EXPECT_FALSE(has(img, 150, 301, fill_));
}

TEST_F(GaugePixels, EndsOfTheRange) {
  gauge_->SetLabel("Finished sync at 2026-12-14 10:00:00");
  gauge_->SetValue(0);
  wxImage img = render(300, 22);
  EXPECT_FALSE(has(img, 0, 300, fill_));
  EXPECT_FALSE(has(img, 0, 300, over_));
  EXPECT_TRUE(has(img, 0, 300, text_));
  gauge_->SetValue(100);
  img = render(300, 22);
  EXPECT_FALSE(has(img, 0, 300, back_));
  EXPECT_FALSE(has(img, 0, 300, text_));
  EXPECT_TRUE(has(img, 0, 300, over_));
}

TEST_F(GaugePixels, EmptyLabelDrawsBarOnlyAndZeroWidthDrawsNothing) {
  gauge_->SetValue(40);
  wxImage img = render(100, 22);
  for (int x = 0; x < 100; ++x) EXPECT_EQ(at(img, x, 11), x < 40 ? fill_ : back_) << x;
  gauge_->SetLabel("x");
  EXPECT_NO_THROW(render(1, 22));
  EXPECT_EQ(TextGauge::fill_width(0, 40), 0);
}

TEST_F(GaugePixels, WideLabelIsCentredAndCutAtBothEnds) {
  gauge_->SetValue(0);
  gauge_->SetLabel(wxString('M', 60));
  const wxImage img = render(100, 22);
  // Glyphs reach both edges of a bar narrower than the label.
  auto inked = [&](int x0, int x1) {
    for (int x = x0; x < x1; ++x)
      for (int y = 0; y < img.GetHeight(); ++y)
        if (at(img, x, y) != back_) return true;
    return false;
  };
  EXPECT_TRUE(inked(0, 4));
  EXPECT_TRUE(inked(96, 100));
}

}  // namespace
}  // namespace corvane::gui
