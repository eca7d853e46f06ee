/*
 * Builds and shows the modal About dialog: a scrolled panel holding one column of bold headings,
 * wrapped paragraphs and hyperlinks, with a Close button below it. The lambdas h, b and url each
 * create one control on the panel, and add appends it to the column with a border below it only.
 * GAP separates the items of a block, and BKGAP closes a block before the next heading. The
 * dialog's height follows the display's height, and the call blocks until the dialog is closed.
 */
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/hyperlink.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "frontend/ui/dialogs.hpp"

namespace corvane {
namespace {

// Body text wraps at 520 pixels. With the panel's 12-pixel border on each side, that stays inside
// the dialog's 580-pixel minimum width.
constexpr int WRAP = 520;
constexpr int GAP = 4;
// The wider gap goes only after the last item of a block, so each heading stands apart from the
// block above it.
constexpr int BKGAP = 14;

// The project's own addresses.
constexpr const char* LICENCE_URL = "https://corvane.org/licence/";
constexpr const char* PROJECT_URL = "https://corvane.org/";
constexpr const char* PROJECT_DOCS_URL = "https://corvane.org/docs/";
constexpr const char* PROJECT_ISSUES_URL = "https://corvane.org/issues/";
constexpr const char* WX_URL = "https://www.wxwidgets.org/";

}  // namespace

void _show_about(wxWindow* parent) {
  wxDialog dlg(parent, wxID_ANY, "About Corvane", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  dlg.SetMinSize(wxSize(580, 500));
  auto* outer = new wxBoxSizer(wxVERTICAL);
  auto* panel = new wxScrolledWindow(&dlg, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
  // Horizontal rate 0 turns off sideways scrolling; the panel scrolls only vertically, 20 pixels
  // per step.
  panel->SetScrollRate(0, 20);
  auto* column = new wxBoxSizer(wxVERTICAL);

  auto h = [panel](const wxString& text) {
    auto* t = new wxStaticText(panel, wxID_ANY, text);
    t->SetFont(t->GetFont().Bold().Scaled(1.15f));
    return t;
  };
  auto b = [panel](const wxString& text) {
    auto* t = new wxStaticText(panel, wxID_ANY, text);
    t->Wrap(WRAP);
    return t;
  };
  // Without a separate target, the link shows its address and opens that same address.
  auto url = [panel](const wxString& label, const wxString& href = wxString()) {
    return new wxHyperlinkCtrl(panel, wxID_ANY, label, href.empty() ? label : href);
  };
  // Proportion 0 keeps each item at its natural height, so extra space collects at the bottom of
  // the panel rather than between lines.
  auto add = [column](wxWindow* w, int border) { column->Add(w, 0, wxBOTTOM, border); };

  add(h("Corvane 1.0"), GAP);
  add(url(LICENCE_URL), BKGAP);
  add(h("Corvane Web Site"), GAP);
  add(url(PROJECT_URL), BKGAP);
  add(h("Acknowledgements"), GAP);
  add(b("Corvane is built on wxWidgets, OpenSSL, PCRE2, zlib and ICU; our thanks to everyone who makes them."),
      GAP);
  add(url(WX_URL), GAP);
  add(b("Thank you to everyone who tests Corvane against their own mail servers,\n"
        "reports what went wrong with enough detail to reproduce it,\n"
        "and checks the fixes again before each release."),
      BKGAP);
  add(h("A word from the maintainers"), GAP);
  add(b("Hello, and thank you for using Corvane."), GAP);
  add(b("Corvane copies one mailbox into another, folder by folder, without duplicates.\n"
        "Your source account is only read, unless you ask for deletions.\n"
        "Try a Test Run first: it shows what would be copied without copying or deleting any message "
        "(it does create the destination's missing folders).\n"
        "Save your job list with Save Batch; it holds your passwords, so keep it private.\n"
        "Tokens and logs stay in the data directory until you clear them.\n"
        "If a run fails, the output pane and the log file say why."),
      GAP);
  add(b("We hope it saves you an evening of dragging messages by hand.\n"
        "Happy syncing."),
      GAP);
  add(b("The manual and the list of known problems are on the web:\n"
        "please look there before you report a problem."),
      GAP);
  add(url(PROJECT_DOCS_URL), GAP);
  add(url(PROJECT_ISSUES_URL), BKGAP);

  panel->SetSizer(column);
  // Proportion 1 gives the panel all spare height; when the dialog is shorter than the column, the
  // panel scrolls instead of clipping.
  outer->Add(panel, 1, wxEXPAND | wxALL, 12);
  auto* buttons = new wxStdDialogButtonSizer();
  // With the wxID_OK id, the dialog closes and ShowModal returns when it is pressed; SetDefault
  // lets Enter press it.
  auto* close = new wxButton(&dlg, wxID_OK, "Close");
  close->SetDefault();
  buttons->AddButton(close);
  buttons->Realize();
  outer->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

  dlg.SetSizer(outer);
  dlg.SetSize(620, dialog_height(wxGetDisplaySize().GetHeight(), 860, 0.8));
  dlg.Centre(wxBOTH);
  // dlg lives on the stack, so the dialog and all its child controls are destroyed when this
  // returns.
  dlg.ShowModal();
}

}  // namespace corvane
