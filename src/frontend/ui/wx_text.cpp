#include "frontend/ui/wx_text.hpp"

#include <wx/control.h>

namespace corvane {

wxString to_wx(const std::string& text) {
  wxString out = wxString::FromUTF8(text.data(), text.size());
  if (!out.empty() || text.empty()) return out;
  // Not UTF-8 as a whole: keep each valid sequence, replace each bad byte.
  std::string fixed;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len != 0 && i + len <= text.size() && !wxString::FromUTF8(text.data() + i, len).empty()) {
      fixed.append(text, i, len);
      i += len;
    } else {
      fixed += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return wxString::FromUTF8(fixed.data(), fixed.size());
}

std::string from_wx(const wxString& text) { return text.utf8_string(); }

wxString label_text(const wxString& text) { return wxControl::EscapeMnemonics(text); }

}  // namespace corvane
