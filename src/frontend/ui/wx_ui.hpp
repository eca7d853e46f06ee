// The window side of jobs/'s seams: the output pane, gauge, Cancel button,
// drop-down, timers and the event loop, and the credential text fields.
#pragma once

#include <memory>

#include "frontend/jobs/job.hpp"
#include "frontend/jobs/seams.hpp"

class wxTextCtrl;

namespace corvane {

class WxUi : public Ui {
 public:
  void append_output(const std::string& text) override;
  void set_output(const std::string& text) override;
  void set_gauge_value(int value) override;
  void set_gauge_label(const std::string& label) override;
  void set_gauge_visible(bool visible) override;
  void set_cancel_enabled(bool enabled) override;
  std::optional<std::string> dropdown_selection() const override;
  std::unique_ptr<Timer> make_timer(std::function<void()> on_tick) override;
  void run_later(std::function<void()> fn) override;
  void pump_events() override;
  void sleep_ms(int ms) override;
};

// A credential field as jobs/ sees it.
class WxTextField : public TextField {
 public:
  explicit WxTextField(wxTextCtrl* ctrl) : ctrl_(ctrl) {}
  std::string get_value() const override;
  void set_value(const std::string& text) override;
  wxTextCtrl* ctrl() const { return ctrl_; }

 private:
  wxTextCtrl* ctrl_;
};

}  // namespace corvane
