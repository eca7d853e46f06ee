#include "engine/imap/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1 << 16;
// What a part costs beyond its bytes, so a flood of empty literals is bounded too.
constexpr std::size_t kPartOverhead = 64;

// Room for a literal of n bytes of which `got` came: the smallest n >> k
// above `got` (and not below one chunk). Each step thus at least doubles the
// room, so the string takes exactly what is asked, and the last step is n.
std::size_t literal_room(std::size_t n, std::size_t got) {
  std::size_t room = n;
  while (room / 2 > got && room / 2 >= kChunk) room /= 2;
  return room;
}

}  // namespace

std::optional<std::size_t> literal_marker_size(std::string_view line) {
  if (line.size() < 3 || line.back() != '}') return std::nullopt;
  std::size_t close = line.size() - 1;
  std::size_t i = close;
  if (i > 0 && line[i - 1] == '+') --i;
  std::size_t digits_end = i;
  while (i > 0 && line[i - 1] >= '0' && line[i - 1] <= '9') --i;
  if (i == digits_end || i == 0 || line[i - 1] != '{') return std::nullopt;
  if (digits_end - i > 18) return std::nullopt;  // would not fit; treated as plain text
  std::size_t n = 0;
  for (std::size_t k = i; k < digits_end; ++k) n = n * 10 + static_cast<std::size_t>(line[k] - '0');
  return n;
}

Reader::Reader(Stream* stream, ReaderLimits limits) : stream_(stream), limits_(limits) {
  buf_.resize(kChunk);
}

std::string Reader::take_buffered() {
  std::string rest(buf_.data() + start_, end_ - start_);
  start_ = end_ = 0;
  return rest;
}

bool Reader::fill() {
  if (start_ > 0 && (start_ == end_ || start_ >= buf_.size() / 2)) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < kChunk / 4) buf_.resize(buf_.size() * 2);
  std::size_t k = stream_->read_some(buf_.data() + end_, buf_.size() - end_);
  end_ += k;
  return k > 0;
}

void Reader::forget_long_line() {
  // A long line grew the buffer; what follows it rarely needs that room, so
  // the memory goes back rather than stay taken for the whole session.
  if (buf_.size() <= 4 * kChunk || end_ - start_ > kChunk) return;
  std::vector<char> small(kChunk);
  std::memcpy(small.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  start_ = 0;
  buf_.swap(small);
}

bool Reader::wait_end() {
  start_ = end_ = 0;
  std::optional<Clock::time_point> deadline;
  if (limits_.timeout) deadline = Clock::now() + *limits_.timeout;
  try {
    for (;;) {
      if (network_stop_requested() || (deadline && Clock::now() >= *deadline)) return false;
      if (stream_->read_some(buf_.data(), buf_.size()) == 0) return true;
    }
  } catch (const ImapReset&) {
    return true;
  } catch (const SocketError&) {
    // Silent past the time-out, or a failure that says nothing of the peer.
    return false;
  }
}

std::string Reader::read_line(std::size_t budget) {
  std::size_t cap = std::min(limits_.max_line_bytes, budget);
  std::size_t scanned = 0;  // bytes after start_ known to hold no LF
  // The clock of a line starts with its first byte (the wait for that byte
  // is the stream's own time-out). A line must end within the time-out; only
  // a long line that brought a good share of bytes in that time (a big
  // SEARCH answer on a slow link) gets another period.
  std::optional<Clock::time_point> deadline;
  std::size_t period_bytes = 0;  // bytes of the line at the start of the period
  if (limits_.timeout && end_ > start_) deadline = Clock::now() + *limits_.timeout;
  for (;;) {
    const char* base = buf_.data() + start_;
    const void* lf = std::memchr(base + scanned, '\n', end_ - start_ - scanned);
    if (lf) {
      std::size_t len = static_cast<const char*>(lf) - base;
      std::size_t text_len = (len > 0 && base[len - 1] == '\r') ? len - 1 : len;
      if (text_len > cap) break;
      std::string line(base, text_len);
      start_ += len + 1;
      forget_long_line();
      return line;
    }
    scanned = end_ - start_;
    if (scanned > cap) break;
    if (!fill()) throw ImapAbort("socket error: EOF");
    // fill() may have moved the data; `scanned` counts from start_ and stays valid.
    if (limits_.timeout) {
      Clock::time_point now = Clock::now();
      if (!deadline) {
        deadline = now + *limits_.timeout;
      } else if (now > *deadline) {
        const std::size_t have = end_ - start_;
        if (have - period_bytes < kMinLiteralProgress)
          throw ImapTimeout("timed out: a response line did not end within the time-out", ETIMEDOUT);
        deadline = now + *limits_.timeout;
        period_bytes = have;
      }
    }
  }
  throw ImapAbort("protocol error: response line longer than " + std::to_string(cap) + " bytes");
}

void Reader::read_literal(std::size_t n, std::string& out) {
  // The announced size is only the server's word: the room grows with the
  // bytes that came, so a short reply announcing a huge literal costs nothing.
  std::size_t got = std::min(n, end_ - start_);
  out.clear();
  out.reserve(literal_room(n, got));
  out.assign(buf_.data() + start_, got);
  start_ += got;
  // The rest goes straight from the stream into its place.
  Clock::time_point period_start = Clock::now();
  std::size_t period_got = got;
  while (got < n) {
    if (out.size() == got) out.resize(literal_room(n, got));
    std::size_t k = stream_->read_some(out.data() + got, out.size() - got);
    if (k == 0) {
      throw ImapAbort("socket error: EOF in a literal (" + std::to_string(got) + " of " +
                      std::to_string(n) + " bytes)");
    }
    got += k;
    if (limits_.timeout && got < n) {
      Clock::time_point now = Clock::now();
      if (now - period_start >= *limits_.timeout) {
        if (got - period_got < std::min(kMinLiteralProgress, n - period_got)) {
          throw ImapTimeout("timed out: a literal came too slowly (" + std::to_string(got) + " of " +
                                std::to_string(n) + " bytes)",
                            ETIMEDOUT);
        }
        period_start = now;
        period_got = got;
      }
    }
  }
}

Response Reader::read_response() {
  Response parts;
  std::size_t used = 0;
  auto over = [this] {
    return ImapAbort("protocol error: response larger than " +
                     std::to_string(limits_.max_response_bytes) + " bytes");
  };
  for (;;) {
    std::size_t budget = limits_.max_response_bytes - used;
    ResponsePart part;
    part.text = read_line(budget);
    used += part.text.size() + kPartOverhead;
    if (used > limits_.max_response_bytes) throw over();
    std::optional<std::size_t> n = literal_marker_size(part.text);
    if (!n) {
      parts.push_back(std::move(part));
      return parts;
    }
    if (*n > limits_.max_response_bytes - used) throw over();
    used += *n;
    part.literal.emplace();
    read_literal(*n, *part.literal);
    parts.push_back(std::move(part));
  }
}

}  // namespace tidewell
