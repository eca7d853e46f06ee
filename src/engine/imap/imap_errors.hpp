#pragma once
#include <stdexcept>
#include <string>

namespace tidewell {

// The IMAP client's protocol error: a BAD answer, a refused LOGIN or
// AUTHENTICATE (the text is the server's), a command the client's state
// forbids, an argument that would break the command line.
class ImapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection is unusable: a failed send, the end of the connection while
// an answer was awaited, a response the client cannot follow. Its text says
// "socket error" (with "EOF" for a closed connection) or "protocol error".
// The client is closed afterwards and refuses every further command.
class ImapAbort : public ImapError {
 public:
  using ImapError::ImapError;
};

// A BAD to a command whose literal went out without the server asking for
// it: the server may have read that literal as commands, so the client
// closed the connection. What else was in flight has an unknown outcome.
class ImapRefusedUnasked : public ImapAbort {
 public:
  using ImapAbort::ImapAbort;
};

// The server opened the mailbox read-only although read-write was asked for.
class ImapReadOnly : public ImapError {
 public:
  using ImapError::ImapError;
};

// A failure of the byte stream below IMAP (name resolution, connect, read,
// TLS, DEFLATE). Deliberately not an ImapError: the connection layer lets
// these reach its caller while it awaits a login answer. code() is the errno
// when there is one, else 0.
class SocketError : public std::runtime_error {
 public:
  explicit SocketError(const std::string& what, int code = 0)
      : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// No byte came (or could be sent) within the time-out. Text: "timed out".
class ImapTimeout : public SocketError {
 public:
  using SocketError::SocketError;
};

// The peer reset the connection.
class ImapReset : public SocketError {
 public:
  using SocketError::SocketError;
};

// A TLS failure: handshake, record layer. Texts begin with "SSL: ".
class TlsError : public SocketError {
 public:
  using SocketError::SocketError;
};

// The server's certificate or name failed verification. A TlsError, so code
// that treats every TLS failure alike needs no extra case; the text holds
// OpenSSL's reason, e.g. "SSL: certificate verify failed: self-signed certificate".
class ImapTlsVerifyError : public TlsError {
 public:
  using TlsError::TlsError;
};

}  // namespace tidewell
