#pragma once
// A window stand-in for jobs/: records what the widgets would show and runs
// the runner's timers whenever events are pumped, so tests drive them by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/runner.hpp"
#include "frontend/jobs/seams.hpp"

namespace corvane::testing {

class FakeUi : public Ui {
 public:
  class FakeTimer : public Timer {
   public:
    FakeTimer(FakeUi* ui, std::function<void()> tick) : ui_(ui), tick_(std::move(tick)) { ui_->timers_.insert(this); }
    ~FakeTimer() override { ui_->timers_.erase(this); }
    void start(int interval_ms) override {
      interval = interval_ms;
      running_ = true;
    }
    void stop() override { running_ = false; }
    bool is_running() const override { return running_; }
    void tick() { tick_(); }
    int interval = 0;

   private:
    FakeUi* ui_;
    std::function<void()> tick_;
    bool running_ = false;
  };

  // Output pane: its current text, and everything ever written (across resets).
  std::string output;
  std::string transcript;
  std::size_t largest_append = 0;  // the longest text one append_output call added
  // Pane lines in bytes, without their line end: the longest there has been,
  // and the longest that an append went on to extend (the pane lays a line
  // out again whenever it grows).
  std::size_t longest_line = 0;
  std::size_t longest_extended = 0;
  int gauge_value = -1;
  std::vector<int> gauge_values;
  std::string gauge_label;
  bool gauge_visible = false;
  bool cancel_enabled = false;
  std::optional<std::string> selection;
  std::function<void()> on_pump;  // a "user action" run once inside the next pump
  int pumps = 0;
  // A runaway child ends the test instead of hanging it.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  void append_output(const std::string& text) override {
    largest_append = std::max(largest_append, text.size());
    if (open_line_ > 0 && !text.empty() && text.front() != '\n')
      longest_extended = std::max(longest_extended, open_line_);
    measure_lines(text);
    output += text;
    transcript += text;
  }
  void set_output(const std::string& text) override {
    open_line_ = 0;
    measure_lines(text);
    output = text;
    transcript += text;
  }
  void set_gauge_value(int value) override {
    gauge_value = value;
    gauge_values.push_back(value);
  }
  void set_gauge_label(const std::string& label) override { gauge_label = label; }
  void set_gauge_visible(bool visible) override { gauge_visible = visible; }
  void set_cancel_enabled(bool enabled) override { cancel_enabled = enabled; }
  std::optional<std::string> dropdown_selection() const override { return selection; }
  std::unique_ptr<Timer> make_timer(std::function<void()> on_tick) override {
    return std::make_unique<FakeTimer>(this, std::move(on_tick));
  }
  void run_later(std::function<void()> fn) override { later_.push_back(std::move(fn)); }
  void pump_events() override {
    ++pumps;
    auto later = std::move(later_);
    later_.clear();
    for (auto& fn : later) fn();
    if (on_pump) {
      auto fn = std::move(on_pump);
      on_pump = nullptr;
      fn();
    }
    tick();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "command still running at the deadline; cancelling it";
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      cancel_cmd();
    }
  }
  void sleep_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

  // One tick of every running timer.
  void tick() {
    std::vector<FakeTimer*> running;
    for (auto* t : timers_)
      if (t->is_running()) running.push_back(t);
    for (auto* t : running)
      if (timers_.count(t) && t->is_running()) t->tick();
  }
  int running_timers() const {
    int n = 0;
    for (auto* t : timers_) n += t->is_running();
    return n;
  }
  // Pumps until `done` holds (or the deadline passes).
  bool pump_until(const std::function<bool()>& done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump_events();
      sleep_ms(5);
    }
    return true;
  }

 private:
  // Follows the pane's last line through text added to its end.
  void measure_lines(const std::string& text) {
    for (char c : text) {
      if (c == '\n') {
        open_line_ = 0;
      } else {
        longest_line = std::max(longest_line, ++open_line_);
      }
    }
  }

  std::size_t open_line_ = 0;  // bytes of the pane's last line, not ended yet
  std::set<FakeTimer*> timers_;
  std::vector<std::function<void()>> later_;
};

// A private data directory with the jobs/ globals pointed at it; the fake's
// state and the saved jobs are reset for each test.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/corvane-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
    DATA_DIR = dir;
    TOKENS_DIR = dir + "/tokens";
    LOG_DIR = dir + "/LOG_tidewell";
    _ensure_data_dir(dir);
    // Pid files go to a private temporary directory so a test can see every one.
    tmp = dir + "/tmp";
    std::filesystem::create_directories(tmp);
    old_tmpdir = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", tmp.c_str(), 1);
    accounts.clear();
    Current.clear();
    set_ui(&ui);
  }
  void TearDown() override {
    if (cmd_running()) cancel_cmd();
    set_ui(nullptr);
    if (old_tmpdir)
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Writes an executable file.
  void write_program(const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> pid_files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp)) out.push_back(e.path().string());
    return out;
  }

  FakeUi ui;
  std::string dir, tmp;
  std::optional<std::string> old_tmpdir;
};

// True while `pid` runs (a zombie runs nothing any more).
inline bool process_alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Polls `done` for up to `seconds` without handling events; its last answer.
inline bool settles(const std::function<bool()>& done, double seconds = 30) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// NUL-separated words as in /proc/PID/cmdline.
inline std::vector<std::string> nul_words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace corvane::testing
