// The source and destination credential panes: user, password and host with
// Check Login and the two token buttons.
#pragma once

#include <map>
#include <string>
#include <utility>

class wxStaticBoxSizer;
class wxTextCtrl;
class wxWindow;

namespace corvane {

using FieldMap = std::map<std::string, wxTextCtrl*>;

// IMAP servers the token buttons set for their provider.
inline constexpr const char* OFFICE365_IMAP_HOST = "outlook.office365.com";
inline constexpr const char* GMAIL_IMAP_HOST = "imap.gmail.com";

// Builds one pane in parent; suffix "" is the source side, "2" the
// destination. Returns the pane's sizer and its fields (user, password, host
// with the suffix).
std::pair<wxStaticBoxSizer*, FieldMap> _build_credentials(wxWindow* parent, const std::string& suffix,
                                                          const std::string& title);

}  // namespace corvane
