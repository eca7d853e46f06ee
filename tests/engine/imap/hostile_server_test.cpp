// Replies of a hostile server, fed straight to the reader and the client:
// what they may cost in memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "engine/imap/imap_client.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/reader.hpp"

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

}  // namespace
}  // namespace tidewell
