// Names that assistive tools (screen readers) say for a widget. A field
// created right after its label is linked to it ("labelled by"); a widget
// without a label of its own has no name for GTK's accessibility layer (ATK),
// which wxWidgets does not reach on GTK, and is named here.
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
