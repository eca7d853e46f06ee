/*
 * Shows a modal dialog with one check box per regular file of a directory, and deletes the ticked
 * files on Remove. Handlers capture locals by reference, which is valid because ShowModal blocks
 * until the dialog ends inside this function. dialog_height gives the dialog's height from the
 * display.
 */
#include <utility>
#include <vector>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "frontend/jobs/file_cleaner.hpp"
#include "frontend/ui/dialogs.hpp"
#include "frontend/ui/guarded.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane {

int dialog_height(int display_h, int cap, double fraction) {
  // Truncates; example: 1080 px and 0.6 give 648, cut to a cap of 600; 900 px give 540.
  const int h = static_cast<int>(display_h * fraction);
  return h < cap ? h : cap;
}

void _show_file_cleaner(wxWindow* parent, const std::string& title, const std::string& directory) {
  // Read once on opening; files that appear later are not listed.
  const std::vector<std::string> files = regular_files(directory);

  wxDialog dlg(parent, wxID_ANY, to_wx(title), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  dlg.SetMinSize(wxSize(480, 300));
  auto* outer = new wxBoxSizer(wxVERTICAL);
  std::vector<std::pair<wxCheckBox*, std::string>> boxes;

  if (files.empty()) {
    outer->Add(new wxStaticText(&dlg, wxID_ANY, "No files found."), 0, wxALL, 16);
  } else {
    auto* panel = new wxScrolledWindow(&dlg, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    panel->SetScrollRate(0, 20);
    auto* column = new wxBoxSizer(wxVERTICAL);
    for (const std::string& name : files) {
      auto* box = new wxCheckBox(panel, wxID_ANY, label_text(name));
      column->Add(box, 0, wxLEFT | wxTOP, 4);
      boxes.emplace_back(box, name);
    }
    panel->SetSizer(column);
    outer->Add(panel, 1, wxEXPAND | wxALL, 8);
  }

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* select_all = new wxButton(&dlg, wxID_ANY, "Select All");
  auto* remove = new wxButton(&dlg, wxID_ANY, "Remove");
  auto* cancel = new wxButton(&dlg, wxID_CANCEL, "Cancel");
  // Only boxes is touched; it stays empty when there are no files, though both buttons are
  // disabled then.
  select_all->Bind(wxEVT_BUTTON, guarded<wxCommandEvent>([&boxes] {
                     for (auto& [box, name] : boxes) box->SetValue(true);
                   }));
  remove->Bind(wxEVT_BUTTON, guarded<wxCommandEvent>([&boxes, &dlg, &directory] {
                 // Each ticked file is deleted on its own; a failure shows its reason and the loop
                 // goes on with the rest.
                 for (auto& [box, name] : boxes) {
                   if (!box->GetValue()) continue;
                   if (const auto err = delete_file(directory, name)) {
                     wxMessageBox("Could not delete " + to_wx(name) + ":\n" + to_wx(*err), "Error",
                                  wxOK | wxICON_ERROR, &dlg);
                   }
                 }
                 // The dialog closes with OK even when some deletions failed.
                 dlg.EndModal(wxID_OK);
               }));
  cancel->Bind(wxEVT_BUTTON, [&dlg](wxCommandEvent&) { dlg.EndModal(wxID_CANCEL); });
  if (files.empty()) {
    select_all->Disable();
    remove->Disable();
  }
  for (wxButton* b : {select_all, remove, cancel}) row->Add(b, 0, wxRIGHT, 6);
  outer->Add(row, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);

  dlg.SetSizer(outer);
  // Fixed 520-pixel width; the height follows the display, at most 600.
  dlg.SetSize(520, dialog_height(wxGetDisplaySize().GetHeight(), 600, 0.6));
  dlg.Centre(wxBOTH);
  dlg.ShowModal();
}

}  // namespace corvane
