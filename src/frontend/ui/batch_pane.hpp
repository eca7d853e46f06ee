// The batch pane: the saved jobs in a drop-down kept in step with the form,
// and the buttons that store, remove, run, save and load them.
#pragma once

#include <string>

class wxStaticBoxSizer;
class wxWindow;

namespace corvane {

// Builds the pane in parent, publishes g_dropdown and g_btn_sync and returns
// its sizer. The drop-down starts empty.
wxStaticBoxSizer* _build_middle(wxWindow* parent);

// Rebuilds the drop-down from the sorted keys of accounts.
void _refresh_dropdown();

}  // namespace corvane
