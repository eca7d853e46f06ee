/*
 * Shows a modal dialog for editing the advanced options of Current. It has one notebook page per
 * section (src, dst, generic), each a two-column grid of labels and controls built from ADV_OPTS:
 * a check box for "bool" rows and a text field for every other row. widget_map keeps each row's
 * control under its key. After OK, every row's value is read back through that map and passed to
 * adv_write_back; Cancel or closing the dialog leaves Current untouched.
 */
#include <map>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "frontend/jobs/advanced_values.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/ui/dialogs.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane {

void _show_advanced_options(wxWindow* parent) {
  wxDialog dlg(parent, wxID_ANY, "Advanced Options", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  dlg.SetMinSize(wxSize(700, 580));
  auto* outer = new wxBoxSizer(wxVERTICAL);
  auto* notebook = new wxNotebook(&dlg, wxID_ANY);

  std::map<std::string, wxWindow*> widget_map;
  const struct {
    const char* title;
    const char* section;
  } pages[] = {{"Source Account", "src"}, {"Destination Account", "dst"}, {"Generic", "generic"}};
  for (const auto& page_def : pages) {
    auto* page = new wxScrolledWindow(notebook, wxID_ANY);
    page->SetScrollRate(0, 20);
    // Two columns, with 6 pixels between rows and 10 between columns; the label column takes all
    // spare width.
    auto* grid = new wxFlexGridSizer(2, 6, 10);
    grid->AddGrowableCol(0, 1);
    grid->AddGrowableCol(1, 0);
    for (const AdvOption& row : ADV_OPTS) {
      // Each pass over ADV_OPTS picks only this page's rows, so rows keep their ADV_OPTS order
      // within a page.
      if (row.section != page_def.section) continue;
      // The control right after its label: GTK links the two for screen readers.
      auto* label = new wxStaticText(page, wxID_ANY, to_wx(row.label));
      if (row.typ == "bool") {
        auto* box = new wxCheckBox(page, wxID_ANY, "");
        box->SetValue(adv_ticked(Current, row));
        grid->Add(label, 1, wxALIGN_CENTER_VERTICAL | wxEXPAND);
        grid->Add(box, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_LEFT);
        widget_map[row.key] = box;
      } else {
        auto* field = new wxTextCtrl(page, wxID_ANY, to_wx(adv_text(Current, row)), wxDefaultPosition,
                                     wxSize(140, -1));
        label->SetToolTip(to_wx(row.label));
        grid->Add(label, 1, wxALIGN_CENTER_VERTICAL | wxEXPAND);
        // Text fields sit flush right at a fixed width of 140 pixels, while check boxes sit at the
        // left of the same column.
        grid->Add(field, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
        widget_map[row.key] = field;
      }
    }
    auto* page_sizer = new wxBoxSizer(wxVERTICAL);
    page_sizer->Add(grid, 1, wxEXPAND | wxALL, 10);
    page->SetSizer(page_sizer);
    notebook->AddPage(page, page_def.title);
  }
  outer->Add(notebook, 1, wxEXPAND | wxALL, 8);

  auto* buttons = new wxStdDialogButtonSizer();
  auto* ok = new wxButton(&dlg, wxID_OK, "OK");
  ok->SetDefault();
  buttons->AddButton(ok);
  buttons->AddButton(new wxButton(&dlg, wxID_CANCEL, "Cancel"));
  buttons->Realize();
  outer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

  dlg.SetSizer(outer);
  dlg.SetSize(740, 600);
  dlg.Centre(wxBOTH);
  // Any result but OK returns here, before anything is written back.
  if (dlg.ShowModal() != wxID_OK) return;

  for (const AdvOption& row : ADV_OPTS) {
    AdvInput input;
    if (row.typ == "bool") {
      // The cast follows the same typ test that chose the control when it was built, so a "bool"
      // key always maps to a check box.
      input.ticked = static_cast<wxCheckBox*>(widget_map.at(row.key))->GetValue();
    } else {
      input.text = from_wx(static_cast<wxTextCtrl*>(widget_map.at(row.key))->GetValue());
    }
    adv_write_back(Current, row, input);
  }
}

}  // namespace corvane
