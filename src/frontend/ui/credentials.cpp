/*
 * Builds one credential pane: three labelled text fields keyed by field name plus side suffix, and
 * the Check Login and two token buttons. Each handler keeps its own copy of a Pane holding the
 * suffix and field pointers, and reads the fields only when clicked. Check Login and the token
 * buttons start commands through run_cmd. After a token command exits with 0, its completion
 * records the token side in Current and fills in the host field and button label. A user name that
 * fails the token-path check starts nothing; the reason goes to the output pane.
 */
#include "frontend/ui/credentials.hpp"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "frontend/jobs/command.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/pane_rules.hpp"
#include "frontend/jobs/runner.hpp"
#include "frontend/ui/guarded.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane {
namespace {

struct Pane {
  std::string suffix;
  FieldMap fields;
  // at throws for a key the pane lacks, which guarded then reports.
  std::string field(const std::string& key) const { return from_wx(fields.at(key + suffix)->GetValue()); }
  // "oauth" for the source side, "oauth2" for the destination.
  std::string marker_key() const { return suffix.empty() ? "oauth" : "oauth2"; }
};

// The user name exactly as Sync will use it: trimmed like the job's `user`,
// so every command names the same token file.
std::string pane_user(const Pane& pane) { return trimmed_user(pane.field("user")); }

void on_check_login(const Pane& pane) {
  // Passes this side's oauth value from Current along with the typed fields; login_check_finish
  // supplies what runs when the login command ends.
  const LoginCheck check = login_check_commands(pane_user(pane), pane.field("password"), pane.field("host"),
                                                job_text(Current, pane.marker_key()));
  run_cmd(check.login, login_check_finish(check));
}

// One per provider: name given to tokenmint, token-file marker, IMAP host to fill in, and the
// button label after success.
struct TokenRow {
  const char* provider;
  const char* marker;
  const char* host;
  const char* done_label;
};
const TokenRow kOffice365{"office365", "365", OFFICE365_IMAP_HOST, "O365 Authorized"};
const TokenRow kGmail{"gmail", "gmail", GMAIL_IMAP_HOST, "Gmail Authorized"};

void on_get_token(const Pane& pane, const TokenRow& row, wxButton* button) {
  const std::string user = pane_user(pane);
  const std::string password = pane.field("password");
  const std::string token_file = _token_file(row.marker, user);
  wxTextCtrl* host_field = pane.fields.at("host" + pane.suffix);
  // Everything is captured by value at click time, so the completion records what was typed when
  // the command started.
  const std::string suffix = pane.suffix;
  run_cmd(tokenmint_command(row.provider, user, token_file),
          [suffix, user, password, row, host_field, button](int rc) {
            // A non-zero exit leaves Current and the widgets unchanged.
            if (rc != 0) return;
            store_token_side(Current, suffix, user, password, row.host, row.marker);
            // The widget updates are queued with CallAfter, so they run from the event loop rather
            // than inside the completion.
            host_field->CallAfter([host_field, row] { host_field->SetValue(row.host); });
            button->CallAfter([button, row] { button->SetLabel(row.done_label); });
          });
}

// A user name that would put the token file elsewhere starts nothing; the
// reason goes to the output pane.
template <typename Fn>
void showing_token_path_errors(Fn&& fn) {
  try {
    fn();
  } catch (const TokenPathError& e) {
    say(e.what());
  }
}

}  // namespace

std::pair<wxStaticBoxSizer*, FieldMap> _build_credentials(wxWindow* parent, const std::string& suffix,
                                                          const std::string& title) {
  auto* box = new wxStaticBox(parent, wxID_ANY, to_wx(title));
  auto* sizer = new wxStaticBoxSizer(box, wxVERTICAL);
  // Three rows of label and field with 8-pixel gaps; the growable column 1 lets the fields stretch
  // with the pane.
  auto* grid = new wxFlexGridSizer(3, 2, 8, 8);
  grid->AddGrowableCol(1, 1);

  Pane pane{suffix, {}};
  const struct {
    const char* label;
    const char* key;
    long style;
  } rows[] = {
      {"User:", "user", 0},
      // Masked: nobody looking over the user's shoulder reads the secret.
      {"Password:", "password", wxTE_PASSWORD},
      {"Host:", "host", 0},
  };
  for (const auto& row : rows) {
    // Each field right after its label: GTK then links the two for screen readers.
    auto* label = new wxStaticText(parent, wxID_ANY, row.label);
    auto* field = new wxTextCtrl(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, row.style);
    // The key carries the suffix, e.g. "password2" on the destination side.
    pane.fields[row.key + suffix] = field;
    grid->Add(label, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT);
    grid->Add(field, 1, wxEXPAND);
  }
  sizer->Add(grid, 0, wxEXPAND | wxALL, 10);

  auto* check = new wxButton(parent, wxID_ANY, "Check Login");
  auto* get365 = new wxButton(parent, wxID_ANY, "Get 365 Token");
  auto* gmail = new wxButton(parent, wxID_ANY, "Get Gmail Token");
  for (wxButton* b : {check, get365, gmail}) sizer->Add(b, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

  check->Bind(wxEVT_BUTTON, guarded<wxCommandEvent>([pane] { showing_token_path_errors([&] { on_check_login(pane); }); }));
  get365->Bind(wxEVT_BUTTON, guarded<wxCommandEvent>([pane, get365] {
                 showing_token_path_errors([&] { on_get_token(pane, kOffice365, get365); });
               }));
  gmail->Bind(wxEVT_BUTTON, guarded<wxCommandEvent>([pane, gmail] {
                showing_token_path_errors([&] { on_get_token(pane, kGmail, gmail); });
              }));
  return {sizer, pane.fields};
}

}  // namespace corvane
