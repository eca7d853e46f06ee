// The application object and its one main window.
#pragma once

#include <wx/app.h>
#include <wx/frame.h>

class wxStaticBoxSizer;
class wxWindow;

namespace corvane {

class App : public wxApp {
 public:
  bool OnInit() override;
};

// The main window: credential panes side by side, the batch pane, the output
// pane. Its widgets are reached through the module references.
class Frame : public wxFrame {
 public:
  explicit Frame(wxWindow* parent);
  // Forgets the module references to its widgets, so nothing reaches them
  // once they are gone.
  ~Frame() override;
};

// Builds the output pane (Cancel, output area, gauge) in parent and returns
// its sizer.
wxStaticBoxSizer* _build_run(wxWindow* parent);

// Installs the window side of jobs/'s seams; the main window calls it.
void install_window_ui();

}  // namespace corvane
