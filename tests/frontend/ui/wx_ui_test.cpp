// test-label: gui
// The window's timer: it comes round again after each tick however the tick
// stops or starts it, and never after a stop.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/timer.h>

#include "frontend/ui/support/gui_test.hpp"
#include "frontend/ui/wx_ui.hpp"

namespace corvane::gui {
namespace {

// A timer of the window with what each of its ticks does.
struct Probe {
  WxUi ui;
  int ticks = 0;
  std::function<void(Timer&)> on_tick;  // given the 1-based tick count in `ticks`
  std::unique_ptr<Timer> timer = ui.make_timer([this] {
    ++ticks;
    if (on_tick) on_tick(*timer);
  });
};

TEST(WindowTimer, ComesRoundAgainHoweverATickStopsOrStartsIt) {
  struct Case {
    std::string name;
    std::function<void(Timer&)> on_tick;
  };
  const Case cases[] = {
      {"nothing", [](Timer&) {}},
      {"stop then start", [](Timer& t) { t.stop(); t.start(5); }},
      {"start again", [](Timer& t) { t.start(5); }},
      {"start, stop, start", [](Timer& t) { t.start(5); t.stop(); t.start(5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    p.on_tick = c.on_tick;
    p.timer->start(5);
    EXPECT_TRUE(pump_until([&] { return p.ticks >= 10; })) << p.ticks;
    EXPECT_TRUE(p.timer->is_running());
    p.timer->stop();
  }
}

// A timer stopped in a tick, or between two ticks, stays stopped even with
// the restart of its last tick still to come; started again, it goes on.
TEST(WindowTimer, AStopHoldsUntilTheNextStart) {
  Probe p;
  p.on_tick = [&p](Timer& t) {
    if (p.ticks == 3) t.stop();
  };
  p.timer->start(5);
  ASSERT_TRUE(pump_until([&] { return p.ticks >= 3; }));
  pump_for(200);
  EXPECT_EQ(p.ticks, 3);
  EXPECT_FALSE(p.timer->is_running());
  p.timer->start(5);
  EXPECT_TRUE(pump_until([&] { return p.ticks >= 8; })) << p.ticks;
  p.timer->stop();
  const int at_stop = p.ticks;
  pump_for(200);
  EXPECT_EQ(p.ticks, at_stop);
}

// A modal dialog runs its own event loop: the timer goes on under it.
TEST(WindowTimer, TicksGoOnUnderAModalDialog) {
  Probe p;
  wxDialog dialog(nullptr, wxID_ANY, "modal");
  wxTimer guard;  // only ends a dialog that the ticks never end
  guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dialog.EndModal(wxID_CANCEL); });
  p.on_tick = [&p, &dialog](Timer&) {
    if (p.ticks == 10) dialog.EndModal(wxID_OK);
  };
  p.timer->start(5);
  guard.StartOnce(60000);
  EXPECT_EQ(dialog.ShowModal(), wxID_OK) << p.ticks;
  guard.Stop();
  p.timer->stop();
}

}  // namespace
}  // namespace corvane::gui
