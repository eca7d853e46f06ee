#include "frontend/ui/layout.hpp"

#include <exception>

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane {

void _relayout(wxWindow* widget) {
  if (widget == nullptr) return;
  try {
    if (!widget->IsShown()) return;
    // GTK applies a label's new size only later: force it now, or the layout
    // below would still use the old best size.
    widget->SetSizeHints(-1, -1);
    widget->InvalidateBestSize();
    widget->SetSize(widget->GetBestSize());
    // A layout from the top can miss a widget nested in static-box sizers.
    if (wxSizer* sizer = widget->GetContainingSizer()) sizer->Layout();
    wxWindow* top = wxGetTopLevelParent(widget);
    if (top != nullptr && top->IsShown()) top->Layout();
  } catch (const std::exception&) {
    // A widget that cannot be re-measured keeps its size.
  }
}

void set_key_label(wxButton* button, const wxString& label) {
  wxClientDC dc(button);
  dc.SetFont(button->GetFont());
  // Measured and cut as the plain text it is; "&" is escaped only after.
  const wxString shown = wxControl::Ellipsize(label, dc, wxELLIPSIZE_MIDDLE, KEY_LABEL_CHARS * button->GetCharWidth(),
                                              wxELLIPSIZE_FLAGS_NONE);
  button->SetLabel(label_text(shown));
  if (shown == label) {
    button->UnsetToolTip();
  } else {
    button->SetToolTip(label);
  }
}

void _progress_set_visible(bool visible) {
  if (g_progress == nullptr) return;
  if (visible == g_progress->IsShown()) return;
  g_progress->Show(visible);
  if (wxSizer* sizer = g_progress->GetContainingSizer()) sizer->Layout();
  wxWindow* top = wxGetTopLevelParent(g_progress);
  if (top != nullptr && top->IsShown()) top->Layout();
}

}  // namespace corvane
