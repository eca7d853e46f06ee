// Loopback TCP forwarder that adds a fixed latency in each direction, so the
// benchmark can show how a copy behaves on a link with a round-trip time.
// Every chunk read is written out DELAY_MS later; bandwidth is not limited.
//
//   delay-proxy TARGET_PORT DELAY_MS
//
// Listens on an ephemeral 127.0.0.1 port, prints it on stdout, and forwards
// every connection to 127.0.0.1:TARGET_PORT until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

struct Direction {
  int from;
  int to;
  Clock::duration delay;
  std::mutex mu;
  std::condition_variable cv;
  // An empty chunk marks the end of the stream.
  std::deque<std::pair<Clock::time_point, std::string>> queue;

  void read_loop() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (n <= 0) {
        queue.emplace_back(Clock::now() + delay, std::string());
        cv.notify_one();
        return;
      }
      queue.emplace_back(Clock::now() + delay, std::string(buf, static_cast<size_t>(n)));
      cv.notify_one();
    }
  }

  void write_loop() {
    for (;;) {
      std::pair<Clock::time_point, std::string> item;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return !queue.empty(); });
        item = std::move(queue.front());
        queue.pop_front();
      }
      std::this_thread::sleep_until(item.first);
      if (item.second.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      const char* p = item.second.data();
      size_t left = item.second.size();
      while (left > 0) {
        ssize_t n = ::write(to, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The receiver is gone: stop the sender too so both threads end.
          ::shutdown(from, SHUT_RDWR);
          ::shutdown(to, SHUT_RDWR);
          drain();
          return;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
  }

  // Waits for the reader's end marker after a failed write.
  void drain() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return !queue.empty(); });
      bool end = queue.back().second.empty();
      queue.clear();
      if (end) return;
    }
  }
};

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void serve(int client, int target_port, Clock::duration delay) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(target_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("delay-proxy: connect");
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  set_nodelay(client);
  set_nodelay(server);
  Direction up{client, server, delay, {}, {}, {}};
  Direction down{server, client, delay, {}, {}, {}};
  std::thread t1([&] { up.read_loop(); });
  std::thread t2([&] { up.write_loop(); });
  std::thread t3([&] { down.read_loop(); });
  std::thread t4([&] { down.write_loop(); });
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: delay-proxy TARGET_PORT DELAY_MS\n");
    return 64;
  }
  int target_port = std::atoi(argv[1]);
  double delay_ms = std::atof(argv[2]);
  if (target_port <= 0 || target_port > 65535 || delay_ms < 0) {
    std::fprintf(stderr, "delay-proxy: bad port or delay\n");
    return 64;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto delay = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(delay_ms));

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 64) != 0) {
    std::perror("delay-proxy: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("delay-proxy: accept");
      return 1;
    }
    std::thread(serve, c, target_port, delay).detach();
  }
}
