/*
 * Runs a loopback TCP relay that cuts chosen connections. An acceptor thread polls every 50 ms and
 * gives each accepted connection, numbered in arrival order, its own worker thread. The worker
 * dials the target and copies bytes both ways while applying the Cut at its index: it watches for
 * the trigger text, then arms a byte budget, may hold server bytes back, and closes or stalls once
 * the budget is spent. Counters are guarded by mu_. The destructor sets stop_, joins the acceptor
 * and then the workers.
 */
#include "support/cutting_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tidewell::testing {

namespace {

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A
// zero or negative send returns false.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Counts occurrences that do not overlap: "aa" in "aaaa" counts 2, and "aaa" in "aaaa" counts 1.
std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

CuttingRelay::CuttingRelay(std::string target_host, int target_port, std::vector<Cut> cuts, LineRewrite rewrite)
    : target_host_(std::move(target_host)),
      target_port_(target_port),
      cuts_(std::move(cuts)),
      rewrite_(std::move(rewrite)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listen_fd_ < 0) throw std::runtime_error("relay: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads it back into port_.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("relay: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once listen_fd_ and port_ are set, since the loop uses them.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first so workers_ stops growing. Workers are then joined outside the
// lock, since each takes mu_ at its end to count a cut.
CuttingRelay::~CuttingRelay() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers = std::move(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  ::close(listen_fd_);
}

std::size_t CuttingRelay::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

std::size_t CuttingRelay::cuts_made() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cut_;
}

// The 50 ms poll timeout bounds how long a set stop_ goes unseen. The index is taken under the
// lock, so cuts_ applies in accept order.
void CuttingRelay::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t index = accepted_++;
    workers_.emplace_back([this, index, fd] { relay(index, fd); });
  }
}

void CuttingRelay::relay(std::size_t index, int client_fd) {
  int server_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target_port_));
  ::inet_pton(AF_INET, target_host_.c_str(), &addr.sin_addr);
  // When the target cannot be reached, the client is just closed and no cut is counted.
  if (server_fd < 0 || ::connect(server_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server_fd >= 0) ::close(server_fd);
    ::close(client_fd);
    return;
  }

  // Connections past the list get no cut; they are only relayed and rewritten.
  const Cut* cut = index < cuts_.size() ? &cuts_[index] : nullptr;
  std::string client_seen;
  // Bytes of the server still let through once the cut is armed.
  std::optional<std::size_t> budget;
  // A cut with no trigger text is armed at once. With server_bytes 0, nothing of the server
  // reaches the client.
  if (cut && cut->client_text.empty() && cut->server_text.empty()) budget = cut->server_bytes;
  // The end of what the server sent, where `server_text` may have begun.
  std::string server_tail;
  // The server's bytes held back until the cut is armed.
  bool holding = false;
  std::string held;
  // The server's bytes after its last complete line, while lines are rewritten.
  std::string partial;

  bool cut_now = budget && *budget == 0;
  // Passes server bytes to the client within the budget; false when the client is gone.
  auto pass_on = [&](const char* data, std::size_t n) {
    // Bytes beyond the budget are dropped. With budget 10 and a 16-byte read, 10 go out, the
    // budget hits 0 and the loop ends.
    std::size_t pass = budget ? std::min(n, *budget) : n;
    if (!send_all(client_fd, data, pass)) return false;
    if (budget) {
      *budget -= pass;
      if (*budget == 0) cut_now = true;
    }
    return true;
  };
  char buf[16384];
  while (!stop_ && !cut_now) {
    pollfd p[2] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(client_fd, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(server_fd, buf, static_cast<std::size_t>(n))) break;
      // Triggers are only watched until armed. client_seen keeps everything, so an occurrence
      // split across reads still counts.
      if (cut && !budget && !cut->client_text.empty()) {
        client_seen.append(buf, static_cast<std::size_t>(n));
        if (!cut->hold_from.empty() && client_seen.find(cut->hold_from) != std::string::npos) holding = true;
        if (count_of(client_seen, cut->client_text) >= static_cast<std::size_t>(cut->occurrence)) {
          budget = cut->server_bytes;
          holding = false;
          // A zero budget drops the held bytes; otherwise they are the first to spend it.
          if (*budget == 0) cut_now = true;
          else if (!held.empty() && !pass_on(held.data(), held.size())) break;
        }
      }
    }
    // Skipped once the client side armed the cut in this round, so no more server bytes pass.
    if (!cut_now && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(server_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string lines;
      // Only complete CRLF lines go on; an unfinished line waits in `partial` until its CRLF
      // arrives.
      if (rewrite_) {
        partial.append(buf, static_cast<std::size_t>(n));
        for (std::size_t end = partial.find("\r\n"); end != std::string::npos; end = partial.find("\r\n")) {
          lines += rewrite_(partial.substr(0, end + 2));
          partial.erase(0, end + 2);
        }
      } else {
        lines.assign(buf, static_cast<std::size_t>(n));
      }
      if (cut && !budget && !cut->server_text.empty()) {
        const std::string window = server_tail + lines;
        const std::size_t at = window.find(cut->server_text);
        // The budget covers the rewritten bytes up to the match's end. For example, with tail
        // "OK", lines "] done" and text "OK]", the match is at 0 and the budget is 0+3-2 = 1: only
        // "]" passes. Otherwise the last size-1 bytes are kept, so a match split across reads is
        // still found.
        if (at != std::string::npos) budget = at + cut->server_text.size() - server_tail.size();
        else server_tail = window.substr(window.size() - std::min(window.size(), cut->server_text.size() - 1));
      }
      if (holding) held += lines;
      else if (!pass_on(lines.data(), lines.size())) break;
    }
  }
  // A stalled server says nothing more; the client's lines go nowhere.
  while (cut_now && cut->stall && !stop_) {
    // Client bytes are read and discarded until the client closes or the relay stops.
    pollfd p{client_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(client_fd, buf, sizeof buf, 0) <= 0) break;
  }
  // Counted after any stall ends, so cuts_made rises only when the connection is being closed.
  if (cut_now) {
    std::lock_guard<std::mutex> lock(mu_);
    ++cut_;
  }
  ::shutdown(client_fd, SHUT_RDWR);
  ::shutdown(server_fd, SHUT_RDWR);
  ::close(client_fd);
  ::close(server_fd);
}

// For example, "* 3 FETCH (UID 42 FLAGS ())" gives "42".
std::optional<std::string> fetch_line_uid(const std::string& line) {
  if (line.find(" FETCH (") == std::string::npos) return std::nullopt;
  const std::size_t at = line.find("UID ");
  if (at == std::string::npos) return std::nullopt;
  return line.substr(at + 4, line.find_first_of(" )", at + 4) - at - 4);
}

std::string with_internal_date(std::string line, const std::string& date) {
  const std::size_t d = line.find("INTERNALDATE \"");
  if (d == std::string::npos) return line;
  // 14 skips `INTERNALDATE "`, so the text up to the next quote is replaced.
  const std::size_t from = d + 14, to = line.find('"', from);
  line.replace(from, to - from, date);
  return line;
}

}  // namespace tidewell::testing
