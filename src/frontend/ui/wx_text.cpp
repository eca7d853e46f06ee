/*
 * Converts texts between UTF-8 std::string and wxString: to_wx passes each through pane_text
 * before decoding, from_wx encodes back to UTF-8, and label_text escapes mnemonics.
 */
#include "frontend/ui/wx_text.hpp"

#include <wx/control.h>

#include "frontend/jobs/pane_text.hpp"

namespace corvane {

wxString to_wx(const std::string& text) {
  const std::string shown = pane_text(text);
  return wxString::FromUTF8(shown.data(), shown.size());
}

std::string from_wx(const wxString& text) { return text.utf8_string(); }

wxString label_text(const wxString& text) { return wxControl::EscapeMnemonics(text); }

}  // namespace corvane
