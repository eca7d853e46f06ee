#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/imap/stream.hpp"

namespace tidewell {

// Bounds on one server response, so a hostile server cannot exhaust memory.
struct ReaderLimits {
  std::size_t max_line_bytes = std::size_t{16} << 20;       // one line, without its literals
  std::size_t max_response_bytes = std::size_t{256} << 20;  // lines and literals of one response
  // Untagged data kept during one command, counted as the memory it takes:
  // room for the largest message and a large folder's listing, little more.
  std::size_t max_command_bytes = std::size_t{384} << 20;
  // Once a line has begun it must be complete within this time (a line that
  // brought kMinLiteralProgress bytes in it gets another period), and a
  // literal must bring at least kMinLiteralProgress bytes (or its rest) in
  // each such period: a server that trickles bytes cannot hold the run.
  Timeout timeout;
};

inline constexpr std::size_t kMinLiteralProgress = std::size_t{64} << 10;

// One line of a response, and the literal that followed it when the line
// ended in a literal marker {n} (or {n+}). `text` has no CRLF and keeps the marker.
struct ResponsePart {
  std::string text;
  std::optional<std::string> literal;
};

// A whole response: the parts in order; only the last part has no literal.
using Response = std::vector<ResponsePart>;

// Turns a Stream into IMAP responses. Owns the read buffer: the stream is
// read in large chunks, and a big literal is read straight into its string.
class Reader {
 public:
  explicit Reader(Stream* stream, ReaderLimits limits = {});

  // Reads the next response. Throws ImapAbort ("socket error: EOF") when the
  // stream ends, also inside a line or literal, and ImapAbort ("protocol
  // error: ...") when a limit is exceeded; stream errors pass through.
  Response read_response();

  // Hands over the bytes read from the stream but not consumed yet, and
  // forgets them (for a switch to a compressed or encrypted stream).
  std::string take_buffered();
  std::size_t buffered() const { return end_ - start_; }
  // Reads from `stream` from now on.
  void set_stream(Stream* stream) { stream_ = stream; }
  // Reads and drops everything up to the end of the stream: true when the
  // peer ended it (or reset it) within the time-out, false when it was
  // still sending or silent then, or a stop was requested.
  bool wait_end();
  const ReaderLimits& limits() const { return limits_; }

 private:
  std::string read_line(std::size_t budget);
  void read_literal(std::size_t n, std::string& out);
  // Reads more bytes into the buffer; false at end of stream.
  bool fill();
  // Gives back the room a long line took, once it is read.
  void forget_long_line();

  Stream* stream_;
  ReaderLimits limits_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// The size n when `line` ends in a literal marker {n}, {n+} or ~{n}.
std::optional<std::size_t> literal_marker_size(std::string_view line);

}  // namespace tidewell
