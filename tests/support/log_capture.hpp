#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/run/logging.hpp"

namespace tidewell::testing {

// Collects every line the engine's logger writes while it lives; the logger
// is back in its start-up state afterwards.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::Debug) {
    logger().reset();
    logger().set_level(level);
    logger().add_output([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { logger().reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool has_prefix(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  std::vector<std::string> lines;
};

}  // namespace tidewell::testing
