#include "frontend/ui/output_area.hpp"

#include <wx/font.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "frontend/ui/accessible.hpp"
#include "frontend/ui/widgets.hpp"

namespace corvane {

wxTextCtrl* make_output_area(wxWindow* parent) {
  auto* area = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                              wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP | wxHSCROLL);
  area->SetFont(wxFont(10, wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
  // The pane's box label is drawn apart from the area: a screen reader would
  // name the area nothing.
  set_accessible_name(area, "Output");
  return area;
}

void reset_output_area(const wxString& text) {
  wxTextCtrl* old = g_output;
  if (old == nullptr) return;
  // GTK takes time growing with the text to delete it from an area on show,
  // tens of seconds for tens of megabytes; a new area costs the same whatever
  // the old one held, and destroying that one only frees its memory.
  wxTextCtrl* area = make_output_area(old->GetParent());
  area->SetValue(text);
  area->MoveAfterInTabOrder(old);
  const bool had_focus = wxWindow::FindFocus() == old;
  wxSizer* sizer = old->GetContainingSizer();
  if (sizer != nullptr) sizer->Replace(old, area);
  g_output = area;
  old->Destroy();
  if (sizer != nullptr) sizer->Layout();
  if (had_focus) area->SetFocus();
}

}  // namespace corvane
