#pragma once
// Waiting in tests for something that happens at its own pace.
#include <chrono>
#include <functional>
#include <thread>

namespace tidewell::testing {

// Polls `done` until it holds; false only after a limit far beyond any
// load, so that only what never happens fails.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tidewell::testing
