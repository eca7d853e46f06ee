// Layout helpers for widgets whose label or visibility changes at run time.
#pragma once

class wxButton;
class wxString;
class wxWindow;

namespace corvane {

// Fits a button whose label has just changed to its new best size at once and
// lays out its row and window again; nothing for a null or hidden widget.
void _relayout(wxWindow* widget);

// Sets a button's label to the text as the user typed it ("&" is no
// mnemonic), cut in the middle with an ellipsis beyond KEY_LABEL_CHARS
// average characters of its font, with the whole text as its tool tip then
// (and none otherwise): a long batch key must not push the row's other
// buttons below their size at the window's start size.
void set_key_label(wxButton* button, const wxString& label);
constexpr int KEY_LABEL_CHARS = 22;

// Shows or hides the progress gauge and gives its room to the output area.
void _progress_set_visible(bool visible);

}  // namespace corvane
