#pragma once
// Guards a test against a window thread that never comes back.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace tidewell::testing {

// Runs `fn`; ends the test program with `what` on standard error when `fn`
// has not returned within a minute, so that a stuck window thread fails the
// run instead of hanging it.
inline void returns_or_exits(const std::function<void()>& fn, const char* what) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) {
      std::fprintf(stderr, "%s\n", what);
      std::_Exit(1);
    }
  });
  fn();
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

}  // namespace tidewell::testing
