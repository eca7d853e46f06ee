#pragma once
#include <openssl/types.h>

#include <memory>
#include <string>

#include "engine/imap/stream.hpp"

namespace tidewell {

struct TlsOptions {
  // Verify the certificate chain against the system trust store (which
  // SSL_CERT_FILE / SSL_CERT_DIR override) and the host name or IP address.
  // Off: any certificate is accepted.
  bool verify = true;
};

// TLS over another stream (a TcpStream for implicit TLS and for STARTTLS).
// OpenSSL works on memory buffers and the inner stream does all socket I/O,
// so time-outs and SIGPIPE handling stay in one place.
class TlsStream : public Stream {
 public:
  // Client handshake. host gives SNI (names only) and the name to verify.
  // Throws ImapTlsVerifyError, TlsError or the inner stream's errors.
  static std::unique_ptr<TlsStream> connect(std::unique_ptr<Stream> inner, const std::string& host,
                                            const TlsOptions& options);
  // Server handshake with a ready context (test servers).
  static std::unique_ptr<TlsStream> accept(std::unique_ptr<Stream> inner, SSL_CTX* ctx);

  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  std::size_t read_some(char* buf, std::size_t n) override;
  void write_all(std::string_view data) override;
  void close() override;
  // close_notify, then the inner stream's end of sending.
  void shutdown_write() override;

  Stream& inner() { return *inner_; }

 private:
  TlsStream(std::unique_ptr<Stream> inner, SSL* ssl);
  void handshake();
  // Sends what OpenSSL queued for the peer.
  void flush_out();
  // Moves bytes from the inner stream to OpenSSL; false at end of stream.
  bool feed_in();

  std::unique_ptr<Stream> inner_;
  SSL* ssl_;
  BIO* rbio_;  // peer -> OpenSSL
  BIO* wbio_;  // OpenSSL -> peer
  bool closed_ = false;
};

}  // namespace tidewell
