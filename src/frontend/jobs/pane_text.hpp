#pragma once
// Text the window's text widgets take. GTK refuses a whole text that holds a
// NUL or is not UTF-8 (it drops it with a warning), so whatever the window
// shows passes through here first.
#include <string>
#include <string_view>

namespace corvane {

// `bytes` as UTF-8 that GTK takes: every maximal invalid sequence and every
// NUL becomes U+FFFD, the rest stays as it is (other control characters
// included: GTK takes them and draws each visibly).
std::string pane_text(std::string_view bytes);

}  // namespace corvane
