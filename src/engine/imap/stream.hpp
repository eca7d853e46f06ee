#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tidewell {

// A time limit for every wait on the peer; none waits for ever.
using Timeout = std::optional<std::chrono::milliseconds>;

// Once a stop is requested (the run got an interrupt or terminate signal), no
// single wait on a peer lasts longer than this, so a silent server cannot
// keep a stopping process alive.
inline constexpr std::chrono::milliseconds kStopWaitLimit{2000};
// Safe to call from a signal handler.
void request_network_stop() noexcept;
void clear_network_stop() noexcept;
bool network_stop_requested() noexcept;
// A descriptor that becomes readable when a stop is requested, for a wait to
// poll beside its socket; -1 once a stop was requested (or when none could be
// made). A wait takes it before it reads its time-out: a stop that comes
// after that, even before the wait begins, still ends the wait at once.
int network_stop_fd() noexcept;
// The time-out a wait may use now: `timeout`, capped once a stop was requested.
Timeout effective_timeout(const Timeout& timeout) noexcept;

// A bidirectional byte stream: TCP, TLS over a stream, DEFLATE over a stream.
// Knows bytes, not IMAP. Failures throw SocketError and its kinds
// (imap_errors.hpp); the end of the stream is a read of 0 bytes.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and n bytes into buf (n > 0); returns 0 at the end of the
  // stream. Waits at most the stream's time-out for the first byte.
  virtual std::size_t read_some(char* buf, std::size_t n) = 0;
  // Writes all of data or throws.
  virtual void write_all(std::string_view data) = 0;
  // Releases the connection; later reads and writes fail. Never throws.
  virtual void close() = 0;
  // Tells the peer that nothing more will be sent; reads go on. A stream
  // that cannot say so sends nothing more all the same.
  virtual void shutdown_write() {}
};

// A stream over fixed input that records what is written: for tests and the
// fuzzer. Hands out at most `chunk` bytes per read to exercise boundaries.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string input, std::size_t chunk = 1 << 16)
      : input_(std::move(input)), chunk_(chunk ? chunk : 1) {}
  std::size_t read_some(char* buf, std::size_t n) override;
  void write_all(std::string_view data) override;
  void close() override { closed_ = true; }

  // Everything written so far.
  const std::string& written() const { return written_; }
  // Appends more input (as if the peer sent it).
  void feed(std::string_view more) { input_.append(more); }
  bool closed() const { return closed_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
  std::string written_;
  bool closed_ = false;
};

}  // namespace tidewell
