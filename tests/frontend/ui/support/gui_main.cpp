// Entry of every window test: lists tests without a display (ctest does that
// at build time), otherwise starts a real wxApp on the display and runs them.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

namespace {

class GuiTestApp : public wxApp {
 public:
  // The base OnInit would parse gtest's arguments as its own.
  bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  // No accessibility bus under Xvfb, and GTK must not pick a Wayland socket.
  setenv("NO_AT_BRIDGE", "1", 0);
  setenv("GDK_BACKEND", "x11", 0);
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    std::fprintf(stderr,
                 "window tests need an X display: run them through scripts/test, "
                 "which starts Xvfb (DISPLAY is not set)\n");
    return 1;
  }
  wxApp::SetInstance(new GuiTestApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "window tests: cannot open the display %s\n", display);
    return 1;
  }
  int rc = 1;
  if (wxTheApp->CallOnInit()) {
    // An active loop, so that yields, timers and CallAfter work as in the program.
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    rc = RUN_ALL_TESTS();
  }
  wxTheApp->OnExit();
  wxEntryCleanup();
  return rc;
}
