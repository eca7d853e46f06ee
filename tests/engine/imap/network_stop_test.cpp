// test-label: imap
// A stop (what the interrupt and terminate handlers ask for) ends every wait
// on a silent peer, whenever it comes: before the wait, or while the wait is
// already blocked and no signal interrupts it (the signal was handled just
// before the wait began, or reached another thread).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "engine/imap/imap_errors.hpp"
#include "engine/imap/stream.hpp"
#include "engine/imap/tcp_stream.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;

// True once thread `tid` of this process sits in the poll system call.
bool blocked_in_poll(pid_t tid) {
#ifdef SYS_poll
  const long poll_call = SYS_poll;
#else
  const long poll_call = SYS_ppoll;
#endif
  auto now = testing::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return now && now->rfind(std::to_string(poll_call) + " ", 0) == 0;
}

TEST(NetworkStop, EndsAWaitOnASilentPeerWheneverItComes) {
  for (bool while_blocked : {false, true}) {
    SCOPED_TRACE(while_blocked ? "stop while the read is blocked" : "stop before the read");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // No time-out of its own: only the stop can end the wait.
    TcpStream silent(fds[0], std::nullopt);
    if (!while_blocked) request_network_stop();
    std::promise<pid_t> reader_tid;
    std::future<std::string> outcome = std::async(std::launch::async, [&] {
      reader_tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      char buf[16];
      try {
        return "read " + std::to_string(silent.read_some(buf, sizeof buf)) + " bytes";
      } catch (const ImapTimeout& e) {
        return std::string("time-out: ") + e.what();
      }
    });
    if (while_blocked) {
      const pid_t tid = reader_tid.get_future().get();
      EXPECT_TRUE(testing::eventually([&] { return blocked_in_poll(tid); }));
      // From this thread: the blocked one gets no signal, so no EINTR.
      request_network_stop();
    }
    // A guard only: a wait the stop missed would otherwise never end.
    if (outcome.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the stop did not end the wait";
      ::shutdown(fds[1], SHUT_RDWR);
    }
    EXPECT_EQ(outcome.get(), "time-out: timed out");
    EXPECT_TRUE(network_stop_requested());
    clear_network_stop();
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace tidewell
