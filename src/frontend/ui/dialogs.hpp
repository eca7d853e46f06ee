// The modal dialogs the batch pane opens.
#pragma once

#include <string>

class wxWindow;

namespace corvane {

// Edits the advanced options of Current; writes them back only on OK.
void _show_advanced_options(wxWindow* parent);

// Lists the regular files of directory with a check box each and deletes the
// ticked ones on Remove.
void _show_file_cleaner(wxWindow* parent, const std::string& title, const std::string& directory);

// The about box.
void _show_about(wxWindow* parent);

// Height of a dialog on a display h pixels high: fraction of h (whole
// pixels), at most cap.
int dialog_height(int display_h, int cap, double fraction);

}  // namespace corvane
