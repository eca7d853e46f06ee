/*
 * Keeps a drop-down of saved jobs (accounts, keyed by name) in step with the credential form and
 * Current. One shared BatchPane, captured by every handler, remembers which saved key is loaded in
 * the form. Switching away from that key writes the form back into its job before the next one
 * loads. A sentinel entry at index 0 marks new-entry mode, where the form edits Current alone.
 * Sync and Test Run build a command from the selected job, and Save and Load move the whole
 * account list to and from a file.
 */
#include "frontend/ui/batch_pane.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "frontend/jobs/batch_file.hpp"
#include "frontend/jobs/command.hpp"
#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/job_runs.hpp"
#include "frontend/jobs/pane_rules.hpp"
#include "frontend/jobs/runner.hpp"
#include "frontend/ui/dialogs.hpp"
#include "frontend/ui/guarded.hpp"
#include "frontend/ui/layout.hpp"
#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane {
namespace {

// Returns "" before the drop-down exists or while it is empty, so callers treat "" as no
// selection.
std::string selected_text() {
  if (g_dropdown == nullptr || g_dropdown->GetCount() == 0) return "";
  return from_wx(g_dropdown->GetStringSelection());
}

// An empty key gives plain "Sync"; the relayout is needed because the button's width follows its
// label.
void set_sync_label(const std::string& key) {
  set_key_label(g_btn_sync, key.empty() ? wxString("Sync") : "Sync " + to_wx(key));
  _relayout(g_btn_sync);
}

// What the pane's handlers share for as long as the window lives.
struct BatchPane {
  wxWindow* parent = nullptr;
  wxButton* remove = nullptr;
  // Key of the saved job whose values are in the form, or empty in new-entry mode; edits are
  // written back to this key when the user leaves it.
  std::optional<std::string> prev_sel;

  // False once that key has left accounts, so nothing is written back under a removed or replaced
  // name.
  bool prev_is_saved() const { return prev_sel && accounts.contains(*prev_sel); }

  void _update_remove_btn() {
    const std::string v = selected_text();
    // Only a real key enables Remove; the sentinel and an empty selection leave it disabled.
    const bool on = !v.empty() && v != NEW_JOB_SENTINEL;
    set_key_label(remove, on ? "Remove " + to_wx(v) : wxString("Remove"));
    remove->Enable(on);
    _relayout(remove);
  }

  void _enter_new_entry_mode() {
    prev_sel.reset();
    Current.clear();
    for (const char* key : {"user", "password", "host"}) {
      // Fields are looked up with find, so a key missing from a pane is skipped rather than thrown
      // on.
      if (auto it = _cred1_fields.find(key); it != _cred1_fields.end()) it->second->set_value("");
    }
    for (const char* key : {"user2", "password2", "host2"}) {
      if (auto it = _cred2_fields.find(key); it != _cred2_fields.end()) it->second->set_value("");
    }
    // Inserts the sentinel only when it is not already first, so repeated calls never show it
    // twice.
    if (g_dropdown->GetCount() == 0 || from_wx(g_dropdown->GetString(0)) != NEW_JOB_SENTINEL) {
      g_dropdown->Insert(to_wx(NEW_JOB_SENTINEL), 0);
    }
    g_dropdown->SetSelection(0);
    set_sync_label("");
    _progress_set_visible(false);
    _update_remove_btn();
  }

  std::string _unique_batch_key(const std::string& base) const { return unique_batch_key(accounts, base); }

  // The job Sync and Test Run run: the selected saved job, written back from
  // the form first, or the form's own job.
  SyncJob& _get_sync_entry() {
    const std::string v = selected_text();
    // The form is read into Current first; for a saved key the job stored under that key is
    // returned, so a run uses and keeps the latest edits.
    _sync_fields_to_current();
    if (!v.empty() && v != NEW_JOB_SENTINEL && accounts.contains(v)) return store_current_as(v);
    return Current;
  }

  void on_choice() {
    // Events that arrive without a selection are ignored.
    if (g_dropdown->GetCount() == 0 || g_dropdown->GetSelection() == wxNOT_FOUND) return;
    const std::string v = selected_text();
    if (v == NEW_JOB_SENTINEL) {
      // Edits to the job loaded until now are dropped, not written back.
      _enter_new_entry_mode();
      return;
    }
    // Picking the key already loaded changes nothing, so the form keeps its unsaved text.
    if (prev_sel && *prev_sel == v) return;
    // Write-back must come before the load below, or the old job's edits would be overwritten by
    // the new job's fields and lost.
    if (prev_is_saved()) {
      _sync_fields_to_current();
      store_current_as(*prev_sel);
    }
    prev_sel = v;
    set_sync_label(v);
    const SyncJob* job = accounts.find(v);
    if (job != nullptr) _load_entry_to_fields_and_current(*job);
    // A saved LastSync text is shown on an empty gauge; a job without one hides the gauge.
    const std::string last = job != nullptr ? job_text(*job, "LastSync") : "";
    if (!last.empty()) {
      g_progress->SetValue(0);
      g_progress->SetLabel(to_wx(last));
      _progress_set_visible(true);
    } else {
      _progress_set_visible(false);
    }
    _update_remove_btn();
  }

  void on_sync(bool dry) {
    SyncJob& entry = _get_sync_entry();
    Command cmd;
    try {
      cmd = _build_sync_cmd(entry);
    } catch (const TokenPathError& e) {
      say(e.what());
      return;
    }
    // --dry goes onto the local command after it is built, so the stored job never holds it.
    if (dry) cmd.push_back("--dry");
    run_cmd(cmd, dry ? _reauth_and_retry(entry, cmd, 1) : _reauth_and_retry(entry, cmd));
  }

  void on_add_batch() {
    // With a saved job loaded, Add stores the edits under that job's key rather than making a
    // second entry, then returns to new-entry mode.
    if (prev_is_saved()) {
      _sync_fields_to_current();
      store_current_as(*prev_sel);
      _refresh_dropdown();
      _enter_new_entry_mode();
      return;
    }
    _sync_fields_to_current();
    // Otherwise the key is the trimmed user name, passed through unique_batch_key against the
    // existing keys.
    const std::string base = trimmed_user(job_text(Current, "user"));
    if (base.empty()) {
      wxMessageBox("User field is empty -- nothing to add.", "Add to Batch", wxOK | wxICON_WARNING, parent);
      return;
    }
    store_current_as(_unique_batch_key(base));
    _refresh_dropdown();
    _enter_new_entry_mode();
  }

  void load_job(const std::string& key) {
    // Precondition: key is in accounts, since the find result is dereferenced unchecked.
    prev_sel = key;
    _load_entry_to_fields_and_current(*accounts.find(key));
    set_sync_label(key);
    _update_remove_btn();
  }

  void on_remove() {
    const std::string v = selected_text();
    if (g_dropdown->GetSelection() == wxNOT_FOUND || v.empty() || v == NEW_JOB_SENTINEL) return;
    // The removed job's form edits are not written back; load_job below replaces prev_sel.
    accounts.erase(v);
    _refresh_dropdown();
    if (accounts.empty()) {
      _enter_new_entry_mode();
      return;
    }
    // Example: removing "b" from a, b, c leaves "b" unfound in the refresh, so index 0 is selected
    // and "a" loads.
    load_job(selected_text());
  }

  void on_reset() {
    // Clearing the drop-down before new-entry mode lets that call insert the sentinel into an
    // empty list.
    accounts.clear();
    g_dropdown->Clear();
    _enter_new_entry_mode();
  }

  void on_save() {
    wxFileDialog dlg(parent, "Save account list", "", "accounts.json",
                     "JSON files (*.json)|*.json|All files (*.*)|*.*", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    const std::optional<std::string> chosen = run_file_dialog(dlg);
    if (!chosen) return;
    if (const std::optional<std::string> question = replace_question(*chosen)) {
      // Anything but Yes keeps the file, as No in the dialog's own question does.
      if (wxMessageBox(to_wx(*question), "Save account list", wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, parent) !=
          wxYES)
        return;
    }
    try {
      // A failed write is reported in a box and accounts stays as it was.
      write_batch_file(batch_file_path(*chosen), save_text(accounts));
    } catch (const std::exception& e) {
      wxMessageBox("Save failed:\n" + to_wx(e.what()), "Error", wxOK | wxICON_ERROR, parent);
    }
  }

  void on_load() {
    wxFileDialog dlg(parent, "Load account list", "", "", "JSON files (*.json)|*.json|All files (*.*)|*.*",
                     wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    const std::optional<std::string> chosen = run_file_dialog(dlg);
    if (!chosen) return;
    Accounts loaded;
    try {
      // The whole file is read and checked before anything is replaced.
      loaded = load_accounts(read_batch_file(*chosen));
    } catch (const std::exception& e) {
      wxMessageBox("Load failed:\n" + to_wx(e.what()), "Error", wxOK | wxICON_ERROR, parent);
      return;
    }
    // Reached only after the whole file loaded; prev_sel is reset so no old form text is written
    // into the new list.
    accounts = std::move(loaded);
    prev_sel.reset();
    _refresh_dropdown();
    if (accounts.empty()) {
      _enter_new_entry_mode();
      return;
    }
    // The first key in sorted order is loaded and selected, even when the refresh kept the
    // sentinel at index 0.
    const std::string first = sorted_keys(accounts).front();
    _load_entry_to_fields_and_current(*accounts.find(first));
    g_dropdown->SetSelection(g_dropdown->FindString(to_wx(first), true));
    prev_sel = first;
    set_sync_label(first);
    _update_remove_btn();
  }
};

}  // namespace

std::function<std::optional<std::string>(wxFileDialog&)> run_file_dialog =
    [](wxFileDialog& dlg) -> std::optional<std::string> {
  // Any close but OK yields no path.
  if (dlg.ShowModal() != wxID_OK) return std::nullopt;
  return from_wx(dlg.GetPath());
};

void _refresh_dropdown() {
  // The old selection is kept as text because Clear below drops it.
  const std::string was = selected_text();
  const bool was_sentinel = was == NEW_JOB_SENTINEL;
  g_dropdown->Clear();
  for (const std::string& key : sorted_keys(accounts)) g_dropdown->Append(to_wx(key));
  // In new-entry mode the sentinel goes back first and stays selected.
  if (was_sentinel) {
    g_dropdown->Insert(to_wx(NEW_JOB_SENTINEL), 0);
    g_dropdown->SetSelection(0);
    set_sync_label("");
    return;
  }
  // With no keys the list stays without a selection.
  if (g_dropdown->GetCount() == 0) return;
  const int found = g_dropdown->FindString(to_wx(was));
  // The same key is selected again when it still exists; otherwise index 0 is used.
  g_dropdown->SetSelection(found == wxNOT_FOUND ? 0 : found);
  set_sync_label(selected_text());
}

wxStaticBoxSizer* _build_middle(wxWindow* parent) {
  auto* box = new wxStaticBox(parent, wxID_ANY, "Batch");
  auto* sizer = new wxStaticBoxSizer(box, wxVERTICAL);
  // Shared so that the pane lives as long as any bound handler that holds a copy.
  auto pane = std::make_shared<BatchPane>();
  pane->parent = parent;

  auto bind = [](wxButton* b, std::function<void()> fn) {
    b->Bind(wxEVT_BUTTON, guarded<wxCommandEvent>(std::move(fn)));
  };

  auto* row1 = new wxBoxSizer(wxHORIZONTAL);
  auto* sync = new wxButton(parent, wxID_ANY, "Sync");
  g_btn_sync = sync;
  auto* test = new wxButton(parent, wxID_ANY, "Test Run");
  auto* adv = new wxButton(parent, wxID_ANY, "Advanced Options");
  auto* add = new wxButton(parent, wxID_ANY, "Add to Batch");
  auto* reset = new wxButton(parent, wxID_ANY, "Clear Jobs");
  auto* tokens = new wxButton(parent, wxID_ANY, "Clear Tokens");
  auto* logs = new wxButton(parent, wxID_ANY, "Clear Logs");
  auto* about = new wxButton(parent, wxID_ANY, "About");
  // About is added after the stretch spacer, which pushes it to the row's right end.
  for (wxButton* b : {sync, test, adv, add, reset, tokens, logs}) {
    row1->Add(b, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  }
  row1->AddStretchSpacer(1);
  row1->Add(about, 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(row1, 0, wxEXPAND | wxALL, 8);

  auto* row2 = new wxBoxSizer(wxHORIZONTAL);
  g_dropdown = new wxChoice(parent, wxID_ANY);
  row2->Add(g_dropdown, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  auto* all = new wxButton(parent, wxID_ANY, "Sync All");
  auto* remove = new wxButton(parent, wxID_ANY, "Remove");
  auto* save = new wxButton(parent, wxID_ANY, "Save Batch");
  auto* load = new wxButton(parent, wxID_ANY, "Load Batch");
  // Disabled because the drop-down starts empty.
  remove->Disable();
  pane->remove = remove;
  for (wxButton* b : {all, remove, save, load}) row2->Add(b, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
  sizer->Add(row2, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);

  g_dropdown->Bind(wxEVT_CHOICE, guarded<wxCommandEvent>([pane] { pane->on_choice(); }));
  bind(sync, [pane] { pane->on_sync(false); });
  bind(test, [pane] { pane->on_sync(true); });
  bind(adv, [parent] { _show_advanced_options(parent); });
  bind(add, [pane] { pane->on_add_batch(); });
  bind(reset, [pane] { pane->on_reset(); });
  bind(tokens, [parent] { _show_file_cleaner(parent, "Clear Tokens", TOKENS_DIR); });
  bind(logs, [parent] { _show_file_cleaner(parent, "Clear Logs", LOG_DIR); });
  bind(about, [parent] { _show_about(parent); });
  bind(all, [] { sync_all(); });
  bind(remove, [pane] { pane->on_remove(); });
  bind(save, [pane] { pane->on_save(); });
  bind(load, [pane] { pane->on_load(); });
  return sizer;
}

}  // namespace corvane
