#pragma once
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidewell {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40 };

// The engine's one logger. Unconfigured it writes warnings and errors to
// standard error and drops the rest; setup_logging() gives it its level and
// outputs. Every line is the bare message, flushed at once; a record is one
// line: its control characters (tabs aside) are written escaped.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  void log(LogLevel level, std::string_view msg);
  void debug(std::string_view msg) { log(LogLevel::Debug, msg); }
  void info(std::string_view msg) { log(LogLevel::Info, msg); }
  void warning(std::string_view msg) { log(LogLevel::Warning, msg); }
  void error(std::string_view msg) { log(LogLevel::Error, msg); }

  // True when a record of this level would be written.
  bool enabled(LogLevel level) const;

  void set_level(LogLevel level);
  // Drops every output; the logger is configured (no stderr fallback) afterwards.
  void clear_outputs();
  void add_output(Sink sink);
  // Back to the unconfigured start-up state (tests).
  void reset();

  // A record kept back to be written later.
  struct Held {
    LogLevel level;
    std::string text;
  };
  // From now on the records of the calling thread go to `into` instead of
  // the outputs (nullptr: written again); only that thread may call this.
  // Lets work done on another thread keep its lines in the run's order.
  // Returns where they went before, so that a hold can be undone.
  static std::vector<Held>* hold_this_thread(std::vector<Held>* into);
  // Writes held records in their order, as if logged now.
  void replay(const std::vector<Held>& records);

  // Called before every record is written; the run uses it to report a
  // signal noted by a handler. Must not log through this logger.
  void set_pre_record_hook(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  bool configured_ = false;
  LogLevel level_ = LogLevel::Warning;
  std::vector<Sink> outputs_;
  std::function<void()> hook_;
  bool in_hook_ = false;
};

// The process-wide logger named "tidewell".
Logger& logger();

}  // namespace tidewell

namespace tidewell {

// Log file name for a run started at `timestart` (seconds since the epoch):
// "%Y_%m_%d_%H_%M_%S_mmm[_suffix].txt" in local time.
std::string logfile_name(double timestart, const std::string& suffix = "");

// Gives the logger its level and outputs: standard output, and the file
// `logfile` (appended, created 0600 with its parent directories) when not
// empty. A second call replaces the outputs.
Logger& setup_logging(const std::optional<std::string>& logfile = std::nullopt, bool debug = false);

}  // namespace tidewell
