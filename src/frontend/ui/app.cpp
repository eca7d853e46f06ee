/*
 * Builds the main window and connects it to jobs/ through the Ui seam. Frame lays out the two
 * credential panes, the middle pane and the output pane, then installs g_window_ui with set_ui.
 * Its destructor removes the Ui and clears every global widget pointer and field map. The
 * credential controls are wrapped in WxTextField adapters owned by g_field_adapters, and
 * _cred1_fields and _cred2_fields hold only raw pointers to them. For that reason the maps are
 * emptied before the adapters are freed.
 */
#include "frontend/ui/app.hpp"

#include <memory>
#include <vector>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/filename.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/runner.hpp"
#include "frontend/jobs/seams.hpp"
#include "frontend/ui/batch_pane.hpp"
#include "frontend/ui/credentials.hpp"
#include "frontend/ui/guarded.hpp"
#include "frontend/ui/output_area.hpp"
#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"
#include "frontend/ui/wx_ui.hpp"

namespace corvane {
namespace {

// The single Ui given to set_ui for the frame's lifetime.
WxUi g_window_ui;
// The adapters behind _cred1_fields and _cred2_fields.
std::vector<std::unique_ptr<WxTextField>> g_field_adapters;

// Appends one adapter per control to g_field_adapters and stores its pointer under the field's
// key. The vector owns each adapter; the map only points at it.
void publish_fields(const FieldMap& fields, std::map<std::string, TextField*>& into) {
  for (const auto& [key, ctrl] : fields) {
    g_field_adapters.push_back(std::make_unique<WxTextField>(ctrl));
    into[key] = g_field_adapters.back().get();
  }
}

wxIconBundle window_icons() {
  wxIconBundle bundle;
  // The PNG handler is registered once; the lookup keeps a second call from adding a duplicate.
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
  // A missing or unreadable icon leaves that size out, without a message box.
  wxLogNull quiet;
  // Each size is looked up as corvane_NxN.png in the icons folder of DATA_DIR, for example
  // corvane_32x32.png. Sizes that are missing or fail to load are skipped, so the bundle may be
  // empty.
  for (int n : {16, 32, 48, 64, 128, 256, 512}) {
    const wxString name = wxString::Format("corvane_%dx%d.png", n, n);
    const wxString path = wxFileName(to_wx(DATA_DIR) + wxFileName::GetPathSeparator() + "icons", name).GetFullPath();
    if (!wxFileName::FileExists(path)) continue;
    wxBitmap bitmap;
    if (!bitmap.LoadFile(path, wxBITMAP_TYPE_PNG) || !bitmap.IsOk()) continue;
    wxIcon icon;
    icon.CopyFromBitmap(bitmap);
    bundle.AddIcon(icon);
  }
  return bundle;
}

}  // namespace

void install_window_ui() { set_ui(&g_window_ui); }

bool App::OnInit() {
  (new Frame(nullptr))->Show();
  return true;
}

wxStaticBoxSizer* _build_run(wxWindow* parent) {
  auto* box = new wxStaticBox(parent, wxID_ANY, "Output");
  auto* sizer = new wxStaticBoxSizer(box, wxVERTICAL);
  auto* header = new wxBoxSizer(wxHORIZONTAL);

  g_btn_cancel = new wxButton(box, wxID_ANY, "Cancel");
  // Disabled at first because no command is running yet.
  g_btn_cancel->Disable();
  g_btn_cancel->Bind(wxEVT_BUTTON, guarded<wxCommandEvent>([] { cancel_cmd(); }));
  header->AddStretchSpacer(1);
  header->Add(g_btn_cancel, 0, wxRIGHT, 4);
  sizer->Add(header, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 4);

  g_output = make_output_area(box);
  sizer->Add(g_output, 1, wxEXPAND | wxALL, 8);

  g_progress = new TextGauge(box);
  // Hidden until a command's progress shows it.
  g_progress->Hide();
  sizer->Add(g_progress, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  return sizer;
}

Frame::Frame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, to_wx(APP_NAME_DISPLAY), wxDefaultPosition, wxSize(1060, 720),
              wxDEFAULT_FRAME_STYLE) {
  SetIcons(window_icons());
  auto* panel = new wxPanel(this);

  // The output pane first: its references exist before any other pane is built.
  wxStaticBoxSizer* run = _build_run(panel);
  auto [source, source_fields] = _build_credentials(panel, "", "Source Account");
  auto [dest, dest_fields] = _build_credentials(panel, "2", "Destination Account");
  publish_fields(source_fields, _cred1_fields);
  publish_fields(dest_fields, _cred2_fields);
  wxStaticBoxSizer* middle = _build_middle(panel);

  auto* creds = new wxBoxSizer(wxHORIZONTAL);
  creds->Add(source, 1, wxEXPAND | wxALL, 6);
  creds->Add(dest, 1, wxEXPAND | wxALL, 6);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(creds, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 4);
  outer->Add(middle, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
  // Proportion 1 gives the output pane all the window's spare height; the panes above keep their
  // natural size.
  outer->Add(run, 1, wxEXPAND | wxALL, 6);
  panel->SetSizer(outer);
  Centre(wxBOTH);
  // Installed last, after every pane exists; until then jobs/ does nothing visible.
  install_window_ui();
}

Frame::~Frame() {
  // The Ui is removed first, so jobs/ stops reaching the window before its pointers are cleared.
  // The adapters are freed only after both maps that point at them are emptied.
  set_ui(nullptr);
  g_btn_cancel = nullptr;
  g_output = nullptr;
  g_progress = nullptr;
  g_dropdown = nullptr;
  g_btn_sync = nullptr;
  _cred1_fields.clear();
  _cred2_fields.clear();
  g_field_adapters.clear();
}

}  // namespace corvane
