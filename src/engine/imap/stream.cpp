#include "engine/imap/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<bool> g_network_stop{false};
// The pipe a stop writes to. A flag alone cannot end a wait that read it
// just before the stop came: the signal's EINTR is spent before the wait
// begins, or reaches another thread.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

// Made once, on the first wait; both ends are published before any wait
// polls them.
int wake_read_end() noexcept {
  static const int made = [] {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
    g_wake_write.store(fds[1]);
    g_wake_read.store(fds[0]);
    return fds[0];
  }();
  return made;
}
}  // namespace

void request_network_stop() noexcept {
  // The flag first: a wait that finds no byte in the pipe finds the flag.
  g_network_stop.store(true);
  const int fd = g_wake_write.load();
  if (fd < 0) return;
  const int saved = errno;  // a signal handler must leave errno as it was
  [[maybe_unused]] ssize_t ignored = ::write(fd, "s", 1);  // a full pipe already wakes
  errno = saved;
}

void clear_network_stop() noexcept {
  g_network_stop.store(false);
  const int fd = g_wake_read.load();
  if (fd < 0) return;
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

bool network_stop_requested() noexcept { return g_network_stop.load(); }

int network_stop_fd() noexcept {
  // The pipe before the flag: a stop that the flag misses writes to a pipe
  // that already exists.
  const int fd = wake_read_end();
  return g_network_stop.load() ? -1 : fd;
}

Timeout effective_timeout(const Timeout& timeout) noexcept {
  if (!g_network_stop.load()) return timeout;
  if (!timeout || *timeout > kStopWaitLimit) return kStopWaitLimit;
  return timeout;
}

std::size_t MemoryStream::read_some(char* buf, std::size_t n) {
  if (closed_) throw SocketError("stream is closed");
  std::size_t k = std::min({n, chunk_, input_.size() - pos_});
  std::memcpy(buf, input_.data() + pos_, k);
  pos_ += k;
  return k;
}

void MemoryStream::write_all(std::string_view data) {
  if (closed_) throw SocketError("stream is closed");
  written_.append(data);
}

}  // namespace tidewell
