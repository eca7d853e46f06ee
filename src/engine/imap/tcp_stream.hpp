#pragma once
#include <memory>
#include <string>

#include "engine/imap/stream.hpp"

namespace tidewell {

// A TCP connection on a non-blocking socket; every wait for the peer is a
// poll() bounded by the time-out. TCP_NODELAY is on: commands go out at once.
class TcpStream : public Stream {
 public:
  // Resolves host and tries every address in turn, each connect bounded by
  // the time-out. Throws SocketError (ImapTimeout when the last attempt timed out).
  static std::unique_ptr<TcpStream> connect(const std::string& host, int port, Timeout timeout);

  // Adopts a connected socket (e.g. one a test server accepted).
  TcpStream(int fd, Timeout timeout);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  std::size_t read_some(char* buf, std::size_t n) override;
  void write_all(std::string_view data) override;
  void close() override;

  // Stops sending (FIN) but keeps reading.
  void shutdown_write() override;
  void set_timeout(Timeout timeout) { timeout_ = timeout; }
  int fd() const { return fd_; }

 private:
  // Waits until the socket is ready for `events`; throws ImapTimeout.
  void wait(short events);

  int fd_;
  Timeout timeout_;
};

}  // namespace tidewell
