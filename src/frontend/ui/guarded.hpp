// Event handlers run through this: a failure a handler does not handle itself
// ends that handler only, its description goes to standard error, and the
// event loop carries on.
#pragma once

#include <exception>
#include <functional>
#include <iostream>

namespace corvane {

inline void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::cerr << "corvane: " << e.what() << std::endl;
  }
}

// A wxEVT_* handler that ignores its event and runs fn guarded.
template <typename Event>
auto guarded(std::function<void()> fn) {
  return [fn = std::move(fn)](Event&) { run_guarded(fn); };
}

}  // namespace corvane
