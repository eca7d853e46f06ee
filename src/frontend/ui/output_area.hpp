// The output pane's text area: made with the pane, and made anew whenever the
// runner resets the pane's text.
#pragma once

class wxString;
class wxTextCtrl;
class wxWindow;

namespace corvane {

// A new output area inside parent (the output pane's box), not yet placed in
// a sizer, named "Output" for assistive tools.
wxTextCtrl* make_output_area(wxWindow* parent);

// Puts a new output area holding text in g_output's place (in its sizer, in
// the tab order and with the keyboard focus when it had it) and destroys the
// old one; nothing while there is no output area.
void reset_output_area(const wxString& text);

}  // namespace corvane
