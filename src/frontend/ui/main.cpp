// corvane: the window front-end that runs tidewell jobs.
#include <exception>
#include <iostream>

#include <wx/app.h>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/ui/app.hpp"

wxIMPLEMENT_APP_NO_MAIN(corvane::App);

int main(int argc, char** argv) {
  corvane::set_program_name(argc > 0 ? argv[0] : "");
  try {
    // The data directory and its sub-directories exist before any window.
    corvane::init_data_dir();
  } catch (const std::exception& e) {
    std::cerr << "corvane: " << e.what() << std::endl;
    return 1;
  }
  wxEntry(argc, argv);
  return 0;
}
