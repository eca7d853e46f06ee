// test-label: imap
// Replies of a hostile server, fed straight to the reader and the client or
// sent by the scripted server: what they may cost in memory and in time.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "engine/imap/imap_client.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/reader.hpp"
#include "support/fake_imap_server.hpp"

namespace tidewell {
namespace {

// Heap in use by this process, small blocks and mapped ones alike.
std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Sends `head` once, then `tail` over and over (or ends when `tail` is
// empty), and notes the most heap in use seen at any read.
class HostileStream : public Stream {
 public:
  HostileStream(std::string head, std::string tail) : head_(std::move(head)), tail_(std::move(tail)) {}
  std::size_t read_some(char* buf, std::size_t n) override {
    peak_ = std::max(peak_, heap_in_use());
    std::size_t k = 0;
    while (k < n) {
      if (pos_ < head_.size()) {
        std::size_t m = std::min(n - k, head_.size() - pos_);
        std::memcpy(buf + k, head_.data() + pos_, m);
        pos_ += m;
        k += m;
      } else if (!tail_.empty()) {
        std::size_t at = (pos_ - head_.size()) % tail_.size();
        std::size_t m = std::min(n - k, tail_.size() - at);
        std::memcpy(buf + k, tail_.data() + at, m);
        pos_ += m;
        k += m;
      } else {
        break;
      }
    }
    return k;
  }
  void write_all(std::string_view) override {}
  void close() override {}
  std::size_t peak() const { return peak_; }

 private:
  std::string head_, tail_;
  std::size_t pos_ = 0;
  std::size_t peak_ = 0;
};

// A few bytes announced as a huge literal: the reader takes room for what
// came, not for what was announced.
TEST(HostileReplies, AnnouncedLiteralSizeReservesNothing) {
  const std::size_t before = heap_in_use();
  auto* raw = new HostileStream("* 1 FETCH (BODY[] {250000000}\r\nabc", "");
  std::unique_ptr<Stream> stream(raw);
  Reader reader(stream.get());
  EXPECT_THROW(reader.read_response(), ImapAbort);
  EXPECT_LT(raw->peak(), before + (std::size_t{8} << 20));
}

// An endless flood of untagged lines is cut at the per-command bound, and
// that bound holds for the memory really taken, not only for the bytes read.
TEST(HostileReplies, UntaggedFloodStaysWithinTheCommandBound) {
  for (const std::string line : {"* 1 EXISTS\r\n", "* 7 FETCH (UID 7 RFC822.SIZE 83)\r\n", "* X\r\n"}) {
    SCOPED_TRACE(line);
    ReaderLimits limits;
    limits.max_command_bytes = std::size_t{16} << 20;
    auto* raw = new HostileStream("* OK ready\r\n", line);
    const std::size_t before = heap_in_use();
    ImapClient client(std::unique_ptr<Stream>(raw), "", limits);
    try {
      client.noop();
      ADD_FAILURE() << "the flood ended";
    } catch (const ImapAbort& e) {
      EXPECT_NE(std::string(e.what()).find("bytes of responses to one command"), std::string::npos) << e.what();
    }
    EXPECT_LT(raw->peak(), before + limits.max_command_bytes + (std::size_t{4} << 20))
        << (raw->peak() - before) / 1024 << " KiB";
  }
}

using namespace std::chrono_literals;
using testing::FakeImapServer;

// Hands out `chunk` bytes per read, each after a pause.
class SlowStream : public Stream {
 public:
  SlowStream(std::string data, std::size_t chunk, std::chrono::milliseconds pause)
      : data_(std::move(data)), chunk_(chunk), pause_(pause) {}
  std::size_t read_some(char* buf, std::size_t n) override {
    std::this_thread::sleep_for(pause_);
    std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void write_all(std::string_view) override {}
  void close() override {}

 private:
  std::string data_;
  std::size_t chunk_;
  std::chrono::milliseconds pause_;
  std::size_t pos_ = 0;
};

// A long line on a slow but steady link is no hostile server: it may take
// several periods of the time-out as long as each brings a good share. Each
// read brings that share however late it comes, and the line ends on a read.
TEST(HostileServer, LongLineThatKeepsComingIsRead) {
  const std::string line = "* SEARCH" + std::string(10 * kMinLiteralProgress - 10, '7');
  SlowStream stream(line + "\r\n", kMinLiteralProgress, 100ms);
  ReaderLimits limits;
  limits.timeout = 250ms;
  Reader reader(&stream, limits);
  Response r = reader.read_response();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text.size(), line.size());
}
using testing::Gate;
using testing::Script;

// Each byte of the greeting comes well within the time-out, the line as a
// whole never does: the time-out bounds the whole line. The client gives up
// while the server is still sending it.
TEST(HostileServer, TrickledLineEndsAtTheTimeOut) {
  Script s;
  const std::string greeting = "* OK a greeting sent one byte at a time, slowly\r\n";
  for (char c : greeting) s.send(std::string(1, c)).pause(150ms);
  Gate all_sent;
  s.open(all_sent);
  FakeImapServer server(s);
  EXPECT_THROW(ImapClient::connect("127.0.0.1", server.port(), 500ms), ImapTimeout);
  EXPECT_FALSE(all_sent.is_open());
}

// A literal whose bytes trickle in: it must keep making progress. The
// client gives up while the server is still sending it.
TEST(HostileServer, TrickledLiteralEndsAtTheTimeOut) {
  Script s;
  s.greet().expect("{tag} NOOP").send("* 1 FETCH (BODY[] {100000}\r\n");
  for (int i = 0; i < 60; ++i) s.send("x").pause(100ms);
  Gate all_sent;
  s.open(all_sent);
  FakeImapServer server(s);
  auto client = ImapClient::connect("127.0.0.1", server.port(), 500ms);
  EXPECT_THROW(client->noop(), ImapTimeout);
  EXPECT_FALSE(all_sent.is_open());
}

// Continuation requests nobody asked for, one after the other: the client
// gives up on the connection instead of reading them for ever.
TEST(HostileServer, UnaskedContinuationRequestsAreBounded) {
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "+ more?\r\n";
  Script s;
  s.greet().expect("{tag} NOOP").send(flood).wait_close();
  FakeImapServer server(s);
  auto client = ImapClient::connect("127.0.0.1", server.port(), 5s);
  try {
    client->noop();
    ADD_FAILURE() << "no error";
  } catch (const ImapAbort& e) {
    EXPECT_NE(std::string(e.what()).find("continuation requests nobody asked for"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(client->broken());
}

// After the client cancelled an exchange, more challenges end it.
TEST(HostileServer, ChallengesAfterCancelEndTheExchange) {
  Script s;
  s.greet().expect("{tag} AUTHENTICATE PLAIN").reply("+ ").expect("*");
  for (int i = 0; i < 50; ++i) s.reply("+ ");
  s.wait_close();
  FakeImapServer server(s);
  auto client = ImapClient::connect("127.0.0.1", server.port(), 5s);
  auto never = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_THROW(client->authenticate("PLAIN", never), ImapAbort);
  EXPECT_TRUE(client->broken());
}

}  // namespace
}  // namespace tidewell
