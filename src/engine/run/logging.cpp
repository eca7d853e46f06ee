#include "engine/run/logging.hpp"

#include <iostream>
#include <utility>

#include "engine/run/text.hpp"

namespace tidewell {

Logger& logger() {
  static Logger instance;
  return instance;
}

bool Logger::enabled(LogLevel level) const {
  return static_cast<int>(level) >= static_cast<int>(configured_ ? level_ : LogLevel::Warning);
}

namespace {
thread_local std::vector<Logger::Held>* t_held = nullptr;
}  // namespace

std::vector<Logger::Held>* Logger::hold_this_thread(std::vector<Held>* into) { return std::exchange(t_held, into); }

void Logger::replay(const std::vector<Held>& records) {
  for (const Held& r : records) log(r.level, r.text);
}

void Logger::log(LogLevel level, std::string_view text) {
  // Held as given: the hook and the level apply when it is replayed.
  if (t_held) {
    t_held->push_back(Held{level, std::string(text)});
    return;
  }
  if (hook_ && !in_hook_) {
    in_hook_ = true;
    hook_();
    in_hook_ = false;
  }
  if (!enabled(level)) return;
  // Records carry texts of the servers (folder names, answers): shown with
  // their control characters escaped, no record can forge a line of its own
  // (a progress line the front-end would believe) or drive the terminal.
  const std::string escaped = escape_controls(text);
  const std::string_view msg = escaped;
  if (!configured_) {
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return;
  }
  for (auto& out : outputs_) out(msg);
}

void Logger::set_level(LogLevel level) {
  configured_ = true;
  level_ = level;
}

void Logger::clear_outputs() {
  configured_ = true;
  outputs_.clear();
}

void Logger::add_output(Sink sink) {
  configured_ = true;
  outputs_.push_back(std::move(sink));
}

void Logger::reset() {
  configured_ = false;
  level_ = LogLevel::Warning;
  outputs_.clear();
  hook_ = nullptr;
}

}  // namespace tidewell

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "util/strfmt.hpp"

namespace tidewell {

std::string logfile_name(double timestart, const std::string& suffix) {
  double whole = std::floor(timestart);
  auto secs = static_cast<std::time_t>(whole);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &tm);
  // Cut, never rounded: 0.9996 s stays in the same second as 999 ms.
  auto millis = static_cast<int>((timestart - whole) * 1000);
  if (millis > 999) millis = 999;
  if (millis < 0) millis = 0;
  std::string name = util::strfmt("%s_%03d", stamp, millis);
  if (!suffix.empty()) name += "_" + suffix;
  return name + ".txt";
}

namespace {

// Writes every record to one descriptor at once, so nothing waits in a buffer.
struct FdSink {
  std::shared_ptr<int> fd;
  void operator()(std::string_view line) const {
    std::string out(line);
    out += '\n';
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(*fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

}  // namespace

Logger& setup_logging(const std::optional<std::string>& logfile, bool debug) {
  Logger& log = logger();
  log.set_level(debug ? LogLevel::Debug : LogLevel::Info);
  log.clear_outputs();
  log.add_output([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  if (logfile && !logfile->empty()) {
    std::string error;
    std::error_code ec;
    auto parent = std::filesystem::path(*logfile).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) {
      error = ec.message();
    } else {
      // A link in place of the log file would send the run's lines elsewhere.
      int fd = ::open(logfile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        error = std::strerror(errno);
      } else {
        auto holder = std::shared_ptr<int>(new int(fd), [](int* p) {
          ::close(*p);
          delete p;
        });
        log.add_output(FdSink{holder});
      }
    }
    if (!error.empty()) log.warning(util::strfmt("Cannot open log file %s: %s", logfile->c_str(), error.c_str()));
  }
  return log;
}

}  // namespace tidewell
