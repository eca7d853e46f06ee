// The widgets that code outside their own pane drives. Each is set when the
// main window is built and lives as long as the window (the output area
// until the pane is next reset); null before.
#pragma once

class wxButton;
class wxChoice;
class wxTextCtrl;

namespace corvane {

class TextGauge;

extern wxButton* g_btn_cancel;  // the output pane's Cancel
extern wxTextCtrl* g_output;    // the output area; a new one at each reset of the pane
extern TextGauge* g_progress;   // the progress gauge
extern wxChoice* g_dropdown;    // the batch pane's job list
extern wxButton* g_btn_sync;    // the batch pane's Sync

}  // namespace corvane
