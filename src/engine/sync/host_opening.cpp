/*
 * Connects one side, and logs it in when asked, on a thread the constructor starts, so the run can
 * open the other side meanwhile. The thread's log records go to records_ and anything it throws
 * goes to error_. finish() waits for the thread, replays the records on the calling thread and
 * rethrows. While waiting, it checks the stop signal every 50 ms and, once one is seen, sends
 * SIGURG to the thread.
 */
#include "engine/sync/host_opening.hpp"

#include <pthread.h>

#include <chrono>
#include <csignal>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {

// A handler, unlike SIGURG's default of ignoring it, makes a blocking call return with EINTR.
extern "C" void wake_only(int) {}

}  // namespace

void after_login(ImapConnection& conn) {
  logger().info(conn.side + ": state Authenticated");
  if (conn.compress) conn.enable_compression();
}

HostOpening::HostOpening(std::unique_ptr<ImapConnection> c, bool log_in, std::function<int()> stop_signal)
    : conn(std::move(c)), stop_signal_(std::move(stop_signal)), thread_([this, log_in] { work(log_in); }) {}

HostOpening::~HostOpening() {
  if (thread_.joinable()) wait_for_thread();
}

void HostOpening::work(bool log_in) {
  Logger::hold_this_thread(&records_);
  try {
    outcome = open(log_in);
  } catch (...) {
    error_ = std::current_exception();  // thrown again on the run's thread
  }
  Logger::hold_this_thread(nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  // Set under mu_ so a waiter between its check of ended_ and its wait cannot miss the notify.
  ended_ = true;
  ended_cv_.notify_all();
}

void HostOpening::wait_for_thread() {
  std::unique_lock<std::mutex> lock(mu_);
  bool woken = false;
  struct sigaction before {};
  while (!ended_) {
    ended_cv_.wait_for(lock, std::chrono::milliseconds(50));
    if (ended_ || woken || !stop_signal_ || stop_signal_() == 0) continue;
    // A signal with a handler that does nothing: the thread's poll ends
    // with EINTR and its next wait is as short as a stopping run's.
    struct sigaction wake {};
    wake.sa_handler = wake_only;
    sigemptyset(&wake.sa_mask);
    sigaction(SIGURG, &wake, &before);
    pthread_kill(thread_.native_handle(), SIGURG);
    woken = true;
  }
  lock.unlock();
  thread_.join();
  if (woken) sigaction(SIGURG, &before, nullptr);
}

HostOpening::Outcome HostOpening::open(bool log_in) {
  if (!conn->connect()) return Outcome::ConnectFailed;
  if (!log_in) return Outcome::Opened;
  try {
    if (!conn->login()) return Outcome::LoginFailed;
  } catch (const SocketError& e) {
    lost = e.what();
    return Outcome::Lost;
  }
  after_login(*conn);
  return Outcome::Opened;
}

void HostOpening::finish() {
  wait_for_thread();
  logger().replay(records_);
  records_.clear();
  if (error_) std::rethrow_exception(error_);
}

}  // namespace tidewell
