#include "frontend/ui/wx_ui.hpp"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "frontend/ui/layout.hpp"
#include "frontend/ui/output_area.hpp"
#include "frontend/ui/text_gauge.hpp"
#include "frontend/ui/widgets.hpp"
#include "frontend/ui/wx_text.hpp"

namespace corvane {
namespace {

// Fires interval_ms after it is started, and then again only once the window
// has gone idle after the last tick, interval_ms later. GTK draws and lays
// out text at a lower priority than timers: a tick whose output takes longer
// to lay out than the interval (a line of glyphs the font lacks) would
// otherwise come round again before anything is drawn, and again, for good.
class WxTimer : public Timer {
 public:
  explicit WxTimer(std::function<void()> on_tick) : tick_(std::move(on_tick)) {
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { fire(); });
  }
  ~WxTimer() override { *alive_ = false; }
  void start(int interval_ms) override {
    interval_ms_ = interval_ms;
    running_ = true;
    timer_.StartOnce(interval_ms);
  }
  void stop() override {
    running_ = false;
    timer_.Stop();
  }
  bool is_running() const override { return running_; }

 private:
  void fire() {
    tick_();  // may stop this timer; it then lives on until after this event
    if (!running_ || wxTheApp == nullptr) return;
    // Calls made after the current event run once the window is idle.
    wxTheApp->CallAfter([this, alive = alive_] {
      if (*alive && running_ && !timer_.IsRunning()) timer_.StartOnce(interval_ms_);
    });
  }

  std::function<void()> tick_;
  wxTimer timer_;
  int interval_ms_ = 0;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

void WxUi::append_output(const std::string& text) {
  if (g_output != nullptr) g_output->AppendText(to_wx(text));
}

void WxUi::set_output(const std::string& text) { reset_output_area(to_wx(text)); }

void WxUi::set_gauge_value(int value) {
  if (g_progress != nullptr) g_progress->SetValue(value);
}

void WxUi::set_gauge_label(const std::string& label) {
  if (g_progress != nullptr) g_progress->SetLabel(to_wx(label));
}

void WxUi::set_gauge_visible(bool visible) { _progress_set_visible(visible); }

void WxUi::set_cancel_enabled(bool enabled) {
  if (g_btn_cancel != nullptr) g_btn_cancel->Enable(enabled);
}

std::optional<std::string> WxUi::dropdown_selection() const {
  if (g_dropdown == nullptr || g_dropdown->GetCount() == 0) return std::nullopt;
  return from_wx(g_dropdown->GetStringSelection());
}

std::unique_ptr<Timer> WxUi::make_timer(std::function<void()> on_tick) {
  return std::make_unique<WxTimer>(std::move(on_tick));
}

void WxUi::run_later(std::function<void()> fn) {
  if (wxTheApp != nullptr) wxTheApp->CallAfter(std::move(fn));
}

void WxUi::pump_events() {
  if (wxTheApp != nullptr) wxTheApp->Yield(true);
}

void WxUi::sleep_ms(int ms) { wxMilliSleep(ms); }

std::string WxTextField::get_value() const { return from_wx(ctrl_->GetValue()); }

void WxTextField::set_value(const std::string& text) { ctrl_->SetValue(to_wx(text)); }

}  // namespace corvane
