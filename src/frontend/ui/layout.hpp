// Layout helpers for widgets whose label or visibility changes at run time.
#pragma once

class wxWindow;

namespace corvane {

// Fits a button whose label has just changed to its new best size at once and
// lays out its row and window again; nothing for a null or hidden widget.
void _relayout(wxWindow* widget);

// Shows or hides the progress gauge and gives its room to the output area.
void _progress_set_visible(bool visible);

}  // namespace corvane
