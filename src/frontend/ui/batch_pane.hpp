// The batch pane: the saved jobs in a drop-down kept in step with the form,
// and the buttons that store, remove, run, save and load them.
#pragma once

#include <functional>
#include <optional>
#include <string>

class wxFileDialog;
class wxStaticBoxSizer;
class wxWindow;

namespace corvane {

// Builds the pane in parent, publishes g_dropdown and g_btn_sync and returns
// its sizer. The drop-down starts empty.
wxStaticBoxSizer* _build_middle(wxWindow* parent);

// Shows Save Batch's or Load Batch's file dialog modally: the chosen path, or
// nothing when it was not closed with OK. Tests put their own answer here,
// since a native file dialog yields no path unless a person uses it.
extern std::function<std::optional<std::string>(wxFileDialog&)> run_file_dialog;

// Rebuilds the drop-down from the sorted keys of accounts.
void _refresh_dropdown();

}  // namespace corvane
