/*
 * Opens and drives a non-blocking TCP socket where every wait is one poll() on the socket and on
 * the stop pipe from stream.hpp. connect resolves the host and tries each address until one
 * connects, using finish_connect to bound each attempt. read_some and write_all retry on EINTR and
 * call wait on EAGAIN, which polls with the stream's time-out. Errors become SocketError,
 * ImapReset or ImapTimeout through throw_errno.
 */
#include "engine/imap/tcp_stream.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {

// Turns the time-out into poll's milliseconds. No time-out gives -1, which makes poll wait for
// ever. Negative values become 0, and anything past INT_MAX is clamped, so 3e9 ms polls for
// 2147483647 ms.
int poll_ms(const Timeout& configured) {
  Timeout timeout = effective_timeout(configured);
  if (!timeout) return -1;
  auto ms = timeout->count();
  if (ms < 0) ms = 0;
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  return static_cast<int>(ms);
}

// One poll for `events` on `fd`, or for a stop: poll's result for `fd`,
// with a stop that came first reported as EINTR. The next round then waits
// no longer than a stopping run allows.
int poll_for(int fd, short events, const Timeout& timeout) {
  const int stop_fd = network_stop_fd();  // before the time-out is read
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  int r = ::poll(p, stop_fd >= 0 ? 2 : 1, poll_ms(timeout));
  // A positive result with no event on the socket means only the stop pipe fired. Reporting EINTR
  // makes the caller loop, and on that round network_stop_fd returns -1 and the time-out is capped
  // at kStopWaitLimit.
  if (r > 0 && p[0].revents == 0) {
    errno = EINTR;
    return -1;
  }
  return r;
}

[[noreturn]] void throw_errno(int err, const char* what) {
  std::string text = std::string(what) + ": " + std::strerror(err);
  if (err == ECONNRESET) throw ImapReset(text, err);
  if (err == ETIMEDOUT) throw ImapTimeout(text, err);
  throw SocketError(text, err);
}

// Waits for a non-blocking connect; returns 0 or the errno of the failure
// (ETIMEDOUT when the time-out passed).
int finish_connect(int fd, const Timeout& timeout) {
  for (;;) {
    int r = poll_for(fd, POLLOUT, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the pending connect: 0 on success, else its errno.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
  }
}

}  // namespace

std::unique_ptr<TcpStream> TcpStream::connect(const std::string& host, int port, Timeout timeout) {
  addrinfo hints{};  // any address family
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) {
    throw SocketError("cannot resolve host [" + host + "]: " + ::gai_strerror(gai),
                      gai == EAI_SYSTEM ? errno : 0);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);

  // This value is kept only when getaddrinfo yields no address at all. Otherwise each failed
  // address overwrites it, so the error thrown is that of the last attempt.
  int last_err = EHOSTUNREACH;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
      err = errno == EINPROGRESS ? finish_connect(fd, timeout) : errno;
    }
    if (err == 0) return std::make_unique<TcpStream>(fd, timeout);
    ::close(fd);
    last_err = err;
  }
  // A timed-out connect gets the plain "timed out" text, while other errors keep the strerror text
  // from throw_errno.
  if (last_err == ETIMEDOUT) throw ImapTimeout("timed out", ETIMEDOUT);
  throw_errno(last_err, "connect");
}

TcpStream::TcpStream(int fd, Timeout timeout) : fd_(fd), timeout_(timeout) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  // An adopted socket may be blocking, and every read and write relies on EAGAIN to reach wait().
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void TcpStream::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TcpStream::wait(short events) {
  for (;;) {
    int r = poll_for(fd_, events, timeout_);
    if (r > 0) return;
    if (r == 0) throw ImapTimeout("timed out", ETIMEDOUT);
    if (errno != EINTR) throw_errno(errno, "poll");
  }
}

std::size_t TcpStream::read_some(char* buf, std::size_t n) {
  if (fd_ < 0) throw SocketError("socket is closed", EBADF);
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLIN);
      continue;
    }
    throw_errno(errno, "recv");
  }
}

void TcpStream::write_all(std::string_view data) {
  if (fd_ < 0) throw SocketError("socket is closed", EBADF);
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away is an error, not a SIGPIPE.
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      // send may take only part of the data; the rest goes out in the next round.
      data.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait(POLLOUT);
      continue;
    }
    throw_errno(errno, "send");
  }
}

}  // namespace tidewell
