// corvane: the window front-end that runs tidewell jobs.
#include <exception>
#include <iostream>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/ui/app.hpp"

wxIMPLEMENT_APP_NO_MAIN(corvane::App);

namespace {

// What wxEntry does once the toolkit has started: OnInit, the event loop,
// then OnExit and the toolkit's clean-up whichever way the loop ends.
int run_started_app() {
  struct Cleanup {
    ~Cleanup() { wxEntryCleanup(); }
  } cleanup;
  if (!wxTheApp->CallOnInit()) return 1;
  struct CallOnExit {
    ~CallOnExit() { wxTheApp->OnExit(); }
  } on_exit;
  return wxTheApp->OnRun();
}

}  // namespace

int main(int argc, char** argv) {
  corvane::set_program_name(argc > 0 ? argv[0] : "");
  try {
    // The data directory and its sub-directories exist before any window.
    corvane::init_data_dir();
  } catch (const std::exception& e) {
    std::cerr << "corvane: " << e.what() << std::endl;
    return 1;
  }
  bool started = false;
  {
    // Without a display the toolkit logs its own time-stamped complaint;
    // one plain line below says what is missing instead.
    wxLogNull quiet;
    started = wxEntryStart(argc, argv);
  }
  if (!started) {
    std::cerr << "corvane: cannot open a graphical display; corvane needs one (is DISPLAY or WAYLAND_DISPLAY set?)"
              << std::endl;
    return 1;
  }
  return run_started_app();
}
