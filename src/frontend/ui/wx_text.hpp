// Conversions between the UTF-8 texts of jobs/ and wxString.
#pragma once

#include <string>

#include <wx/string.h>

namespace corvane {

// A UTF-8 text as wxString that GTK takes (pane_text): bytes that are not
// UTF-8 and NULs become U+FFFD rather than emptying the whole text.
wxString to_wx(const std::string& text);
std::string from_wx(const wxString& text);

// A text for a button, check box or static text label: each "&" doubled, as
// the toolkit would take a single one for a keyboard mnemonic and hide it.
wxString label_text(const wxString& text);
inline wxString label_text(const std::string& text) { return label_text(to_wx(text)); }

}  // namespace corvane
