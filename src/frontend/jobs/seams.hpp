#pragma once
// What jobs/ needs of the window and its event loop. The window supplies the
// real thing; the tests supply a fake whose timer they drive by hand.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvane {

// A repeating timer owned by the window thread. The window's comes round
// again only once the window has drawn what the last tick showed, so it may
// fire less often than every interval_ms.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void start(int interval_ms) = 0;
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
};

class Ui {
 public:
  virtual ~Ui() = default;
  // Output pane.
  virtual void append_output(const std::string& text) = 0;
  virtual void set_output(const std::string& text) = 0;
  // Progress gauge: value 0..100, its label, shown or hidden.
  virtual void set_gauge_value(int value) = 0;
  virtual void set_gauge_label(const std::string& label) = 0;
  virtual void set_gauge_visible(bool visible) = 0;
  // Cancel button.
  virtual void set_cancel_enabled(bool enabled) = 0;
  // The batch drop-down's selected text; nullopt when there is no drop-down or it holds no items.
  virtual std::optional<std::string> dropdown_selection() const = 0;
  // A new timer calling `on_tick` on the window thread; not started.
  virtual std::unique_ptr<Timer> make_timer(std::function<void()> on_tick) = 0;
  // Runs `fn` on the window thread after the current event.
  virtual void run_later(std::function<void()> fn) = 0;
  // Handles pending window events (never called from inside event handling of its own).
  virtual void pump_events() = 0;
  virtual void sleep_ms(int ms) = 0;
};

// The window's Ui; jobs/ does nothing visible while it is absent.
void set_ui(Ui* ui);
Ui* ui();

}  // namespace corvane
