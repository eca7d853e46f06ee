// Names that assistive tools (screen readers) say for a widget. wxWidgets
// hands no name to GTK's accessibility layer (ATK), and links no label to
// the widget after it, so a widget without a label of its own is named here.
#pragma once

#include <wx/string.h>

class wxWindow;

namespace corvane {

// Gives `w` the name `name`: its window name, and the accessible name of its
// GTK widgets (the outer one and the one that takes the keyboard focus).
void set_accessible_name(wxWindow* w, const wxString& name);

// The accessible name GTK gives assistive tools for the widget of `w` that
// takes the keyboard focus; empty when it has none.
wxString accessible_name(wxWindow* w);

}  // namespace corvane
