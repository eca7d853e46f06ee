/*
 * Implements the window-test helpers. Event pumping yields to wx in 5 ms steps, and a modal hook
 * records each dialog and returns a scripted answer. Widget lookup walks the window tree, and
 * button and choice presses are sent as synthetic events. WindowTest gives each test a fresh
 * temporary CORVANE_HOME, clears the global account state and shows a Frame. Its TearDown cancels
 * and waits for any running command before the frame and directory go.
 */
#include "frontend/ui/support/gui_test.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/runner.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"
#include "frontend/ui/wx_ui.hpp"

namespace corvane::gui {

// The time check follows the body, so at least one yield happens even when ms is zero or negative.
void pump_for(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
}

bool pump_until(const std::function<bool()>& pred, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    // The deadline is checked only after pred fails, so a pred that holds is reported true even
    // past the timeout.
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Only message boxes give a message and style; other dialogs record just their title. Without
// `answer`, the fixed replies keep any dialog from waiting for a person.
int ModalRecorder::Enter(wxDialog* dialog) {
  Shown s;
  s.title = dialog->GetTitle();
  if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
    s.message = box->GetMessage();
    s.style = box->GetMessageDialogStyle();
  }
  const bool is_box = dynamic_cast<wxMessageDialogBase*>(dialog) != nullptr;
  shown.push_back(s);
  if (answer) return answer(dialog);
  return is_box ? wxID_OK : wxID_CANCEL;
}

// Pre-order: each window comes before its children.
std::vector<wxWindow*> descendants(wxWindow* w) {
  std::vector<wxWindow*> out{w};
  for (wxWindow* child : w->GetChildren()) {
    for (wxWindow* d : descendants(child)) out.push_back(d);
  }
  return out;
}

wxButton* button(wxWindow* w, const wxString& label) {
  std::vector<wxButton*> found;
  for (wxWindow* d : descendants(w)) {
    if (auto* b = dynamic_cast<wxButton*>(d); b != nullptr && b->GetLabel() == label) found.push_back(b);
  }
  // A duplicate label fails the test as well, but the first match is still returned so the test
  // can go on.
  EXPECT_EQ(found.size(), 1u) << "buttons labelled " << label;
  return found.empty() ? nullptr : found.front();
}

void click(wxButton* b) {
  if (b == nullptr || !b->IsEnabled()) return;
  wxCommandEvent evt(wxEVT_BUTTON, b->GetId());
  evt.SetEventObject(b);
  b->ProcessWindowEvent(evt);
}

// The match is exact and case-sensitive. The selection is set before the event, so handlers
// reading GetSelection see the new item. The ASSERT only returns from this function.
void choose(wxChoice* choice, const wxString& text) {
  const int n = choice->FindString(text, true);
  ASSERT_NE(n, wxNOT_FOUND) << text;
  choice->SetSelection(n);
  wxCommandEvent evt(wxEVT_CHOICE, choice->GetId());
  evt.SetEventObject(choice);
  evt.SetInt(n);
  evt.SetString(text);
  choice->ProcessWindowEvent(evt);
}

std::vector<std::string> items(wxChoice* choice) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < choice->GetCount(); ++i) out.push_back(from_wx(choice->GetString(i)));
  return out;
}

// mkdtemp fills in the X's in place. CORVANE_HOME is overwritten before the data directory is
// initialised, and the globals are cleared so no earlier test's accounts carry over.
void WindowTest::SetUp() {
  char tmpl[] = "/tmp/corvane-gui-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  home_ = tmpl;
  setenv("CORVANE_HOME", home_.c_str(), 1);
  init_data_dir();
  accounts.clear();
  Current.clear();
  frame_ = new Frame(nullptr);
  frame_->Show();
  pump_for(50);
}

// The order matters: the command is stopped first so it never outlives its directory. Destroy is
// deferred, so the pump lets the frame actually go before the directory is removed.
void WindowTest::TearDown() {
  if (cmd_running()) cancel_cmd();
  wait_idle(5000);
  if (frame_ != nullptr) frame_->Destroy();
  pump_for(20);
  accounts.clear();
  Current.clear();
  std::filesystem::remove_all(home_);
}

void WindowTest::write_program(const std::string& name, const std::string& body) {
  const std::string path = home_ + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

// Keys ending in '2' pick the destination side's fields, any other key the source side's. For
// example, "password2" looks in _cred2_fields and "user" in _cred1_fields.
wxTextCtrl* WindowTest::field(const std::string& key) {
  const bool dest = !key.empty() && key.back() == '2';
  auto& fields = dest ? _cred2_fields : _cred1_fields;
  auto it = fields.find(key);
  EXPECT_NE(it, fields.end()) << key;
  return it == fields.end() ? nullptr : static_cast<WxTextField*>(it->second)->ctrl();
}

void WindowTest::wait_idle(int timeout_ms) {
  EXPECT_TRUE(pump_until([] { return !cmd_running(); }, timeout_ms)) << "a command is still running";
}

// Empty when no output control exists.
std::string WindowTest::output() const { return g_output != nullptr ? from_wx(g_output->GetValue()) : ""; }

}  // namespace corvane::gui
