#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/imap/imap_connection.hpp"
#include "engine/run/logging.hpp"

namespace tidewell {

// One side connected and logged in on a thread of its own while the run
// opens the other. Its lines are held and written by finish(), so the
// output keeps the order of sides opened one after the other. Needs no
// terminal: a side that may ask for a password or run a refresh command
// is opened in its turn instead.
class HostOpening {
 public:
  enum class Outcome { Opened, ConnectFailed, LoginFailed, Lost };

  // Starts at once; with `log_in` false it only connects. `stop_signal`
  // gives the signal that asked the run to stop (0: none).
  HostOpening(std::unique_ptr<ImapConnection> conn, bool log_in, std::function<int()> stop_signal);
  // Waits for the thread: a run that ends early never leaves it behind.
  ~HostOpening();
  HostOpening(const HostOpening&) = delete;
  HostOpening& operator=(const HostOpening&) = delete;

  // Waits for the thread, writes its lines, and throws again what escaped it.
  void finish();

  std::unique_ptr<ImapConnection> conn;
  Outcome outcome = Outcome::ConnectFailed;
  std::string lost;  // the error of a connection lost during the login

 private:
  void work(bool log_in);
  Outcome open(bool log_in);
  // Waits for the thread to end. A stop signal the run got is passed on to
  // it, so that its wait on the server is cut short as the run's own is.
  void wait_for_thread();

  std::function<int()> stop_signal_;
  std::vector<Logger::Held> records_;
  std::exception_ptr error_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;  // last: started once everything above exists
};

// The lines that follow a side's login, and its compression when asked.
void after_login(ImapConnection& conn);

}  // namespace tidewell
