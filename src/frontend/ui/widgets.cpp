/*
 * Defines the widget pointers shared across panes, null until the window sets them.
 */
#include "frontend/ui/widgets.hpp"

namespace corvane {

wxButton* g_btn_cancel = nullptr;
wxTextCtrl* g_output = nullptr;
TextGauge* g_progress = nullptr;
wxChoice* g_dropdown = nullptr;
wxButton* g_btn_sync = nullptr;

}  // namespace corvane
