#pragma once
// The one-at-a-time child-process runner: starts tidewell or tokenmint,
// streams their merged output into the output pane, drives the gauge from the
// engine's ETA lines, finishes with the exit status and calls the caller back.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "frontend/jobs/command.hpp"

namespace corvane {

// Called with the exit status once a command has finished: the child's status,
// 130 after Cancel, or minus the signal number for a child ended by a signal.
using FinishCallback = std::function<void(int rc)>;

inline constexpr int CANCELLED_STATUS = 130;
inline const std::string ALREADY_RUNNING_TEXT = "\n[A command is already running -- please wait or Cancel]\n";
// Timer ticks a command waits, once its child has gone and nothing that
// Cancel could end is left, for an output that something else holds open.
inline constexpr int HELD_OUTPUT_GRACE_TICKS = 10;
// The most one timer tick shows: window events are handled between two
// ticks however fast a child writes, and the pane lays out this much in a
// few tens of milliseconds. A normal run prints far less in a tick's time.
inline constexpr std::size_t TICK_MAX_LINES = 2000;
inline constexpr std::size_t TICK_MAX_BYTES = 128 * 1024;
// The most a command's queue holds; past it the reader waits, and the child
// then waits on its pipe. A few ticks' worth absorbs a burst.
inline constexpr std::size_t QUEUE_MAX_LINES = 10000;
inline constexpr std::size_t QUEUE_MAX_BYTES = 2 * 1024 * 1024;

// Appends text to the output pane, with "\n" unless it already ends with one.
void say(const std::string& text);
// Starts the command unless one is in progress (then only the refusal line).
void run_cmd(const Command& cmd, FinishCallback on_finish = {});
bool cmd_running();
// Returns once no command is in progress, handling window events meanwhile.
void wait_for_cmd();
// Ends the running child with all its descendants and finishes with 130.
void cancel_cmd();

// Gauge value and label for one output line, when it holds an ETA line.
struct GaugeUpdate {
  int value = 0;
  std::string label;
};
std::optional<GaugeUpdate> gauge_update_for(const std::string& line);

// Process id of the running child, for tests and the cancel line.
std::optional<int> running_pid();
// Reader threads not yet ended; none outlives its command's finish.
int live_readers();

// The last command's queue, for tests: what it holds now and the most it has
// held, in lines and bytes, and whether it holds the end marker, which is no
// line: it comes on top of QUEUE_MAX_LINES. Only once the window has stopped
// its reader can it take more.
struct OutputBacklog {
  std::size_t lines = 0;
  std::size_t bytes = 0;
  std::size_t peak_lines = 0;
  std::size_t peak_bytes = 0;
  bool end_queued = false;
};
OutputBacklog queued_output();

}  // namespace corvane
