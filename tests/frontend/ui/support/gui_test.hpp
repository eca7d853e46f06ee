// Helpers for window tests: event pumping, modal dialogs answered without a
// person, a main window over a private data directory with fake programs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/textctrl.h>

#include "frontend/ui/app.hpp"

namespace corvane::gui {

// Handles window events for about ms milliseconds.
void pump_for(int ms);
// Handles window events until pred holds; false after timeout_ms.
bool pump_until(const std::function<bool()>& pred, int timeout_ms = 15000);

// Intercepts every modal dialog while it exists: records it and answers it
// through `answer` (default: wxID_OK for message boxes, wxID_CANCEL otherwise).
class ModalRecorder : public wxModalDialogHook {
 public:
  struct Shown {
    wxString title;
    wxString message;  // message boxes only
    long style = 0;    // message boxes only
  };
  ModalRecorder() { Register(); }
  ~ModalRecorder() override { Unregister(); }

  std::vector<Shown> shown;
  std::function<int(wxDialog*)> answer;

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}
};

// All windows below w (w included), depth first.
std::vector<wxWindow*> descendants(wxWindow* w);
// The one button below w with this label; fails the test when there is none.
wxButton* button(wxWindow* w, const wxString& label);
// A press as the user makes it: nothing when the button is disabled.
void click(wxButton* b);
// The user choosing an item of the drop-down.
void choose(wxChoice* choice, const wxString& text);
// Every item of a drop-down.
std::vector<std::string> items(wxChoice* choice);

// A private data directory (CORVANE_HOME) and a shown main window on it.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes an executable script into the data directory.
  void write_program(const std::string& name, const std::string& body);
  // The text field of a credential key (user, password2, ...).
  wxTextCtrl* field(const std::string& key);
  // Waits for the running command, if any, to finish.
  void wait_idle(int timeout_ms = 30000);
  std::string output() const;

  std::string home_;
  Frame* frame_ = nullptr;
};

}  // namespace corvane::gui
