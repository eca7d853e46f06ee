/*
 * Runs TLS with OpenSSL over any inner Stream by pairing the SSL session with two memory BIOs.
 * flush_out moves what OpenSSL queued to the inner stream, and feed_in moves bytes read from the
 * inner stream into OpenSSL. connect and accept build the session, then handshake loops on these
 * two until it finishes; read_some and write_all follow the same pattern after each SSL call. The
 * SSL session owns both BIOs and is freed only in the destructor, while close only closes the
 * inner stream.
 */
#include "engine/imap/tls_stream.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "engine/imap/imap_errors.hpp"

namespace tidewell {

namespace {

constexpr std::size_t kChunk = 1 << 16;

bool is_ip_literal(const std::string& host) {
  // Sized for an IPv6 address, which also holds an IPv4 one.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The reason of the oldest queued OpenSSL error, or `fallback`.
std::string openssl_reason(const char* fallback) {
  unsigned long e = ERR_get_error();
  // Drops the rest of the queue too, so a later call does not report a stale error.
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

TlsStream::TlsStream(std::unique_ptr<Stream> inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // A throwing constructor runs no destructor, so the session and whichever BIO was made are freed
  // here.
  if (!rbio_ || !wbio_) {
    BIO_free(rbio_);
    BIO_free(wbio_);
    SSL_free(ssl_);
    throw TlsError("SSL: out of memory");
  }
  // A memory BIO reports "retry" instead of end of data when empty.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);  // ssl_ owns both now
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

std::unique_ptr<TlsStream> TlsStream::connect(std::unique_ptr<Stream> inner, const std::string& host,
                                              const TlsOptions& options) {
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw TlsError("SSL: " + openssl_reason("cannot create a TLS context"));
  if (options.verify) {
    SSL_CTX_set_default_verify_paths(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  SSL* ssl = SSL_new(ctx.get());  // holds its own reference to ctx
  if (!ssl) throw TlsError("SSL: " + openssl_reason("cannot create a TLS session"));
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(inner), ssl));
  bool ip = is_ip_literal(host);
  // SNI carries only host names; an IP literal is instead checked as an address below.
  if (!host.empty() && !ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (options.verify && !host.empty()) {
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                : SSL_set1_host(ssl, host.c_str());
    if (ok != 1) throw TlsError("SSL: cannot set the name to verify: " + host);
  }
  SSL_set_connect_state(ssl);
  s->handshake();
  return s;
}

std::unique_ptr<TlsStream> TlsStream::accept(std::unique_ptr<Stream> inner, SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) throw TlsError("SSL: " + openssl_reason("cannot create a TLS session"));
  std::unique_ptr<TlsStream> s(new TlsStream(std::move(inner), ssl));
  SSL_set_accept_state(ssl);
  s->handshake();
  return s;
}

void TlsStream::handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    flush_out();  // also sends our alert when the handshake failed
    if (r == 1) return;
    if (err == SSL_ERROR_WANT_READ) {
      if (!feed_in()) throw TlsError("SSL: EOF occurred during the TLS handshake");
      continue;
    }
    // Any other failure lands here. A rejected certificate chain or name becomes
    // ImapTlsVerifyError with OpenSSL's verify text, and everything else becomes TlsError.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      throw ImapTlsVerifyError(std::string("SSL: certificate verify failed: ") +
                               X509_verify_cert_error_string(verify));
    }
    throw TlsError("SSL: handshake failed: " + openssl_reason("unknown error"));
  }
}

void TlsStream::flush_out() {
  char buf[kChunk];
  // Drains the write BIO in 64 KiB pieces until it holds nothing.
  while (BIO_ctrl_pending(wbio_) > 0) {
    int k = BIO_read(wbio_, buf, sizeof buf);
    if (k <= 0) break;
    inner_->write_all(std::string_view(buf, static_cast<std::size_t>(k)));
  }
}

bool TlsStream::feed_in() {
  char buf[kChunk];
  std::size_t k = inner_->read_some(buf, sizeof buf);
  if (k == 0) return false;
  // The memory BIO takes all k bytes, and k is at most kChunk, so the int cast cannot overflow.
  BIO_write(rbio_, buf, static_cast<int>(k));
  return true;
}

std::size_t TlsStream::read_some(char* buf, std::size_t n) {
  if (closed_) throw SocketError("SSL: stream is closed");
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    // One record may need several inner reads before it can be decrypted, hence the loop around
    // SSL_read_ex.
    int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    int err = SSL_get_error(ssl_, r);
    flush_out();  // key updates and alerts
    switch (err) {
      case SSL_ERROR_WANT_READ:
        // The peer closing without close_notify is still the end of the stream.
        if (!feed_in()) return 0;
        break;
      // The peer sent close_notify.
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        throw TlsError("SSL: read failed: " + openssl_reason("unknown error"));
    }
  }
}

void TlsStream::write_all(std::string_view data) {
  if (closed_) throw SocketError("SSL: stream is closed");
  // Encrypt in slices so a large literal does not sit twice in memory.
  constexpr std::size_t kSlice = 1 << 18;
  // A do-while, so even empty data gives one flush_out, though nothing is encrypted. Each slice of
  // up to 256 KiB is written whole by SSL_write_ex and sent before the next is encrypted.
  do {
    std::string_view part = data.substr(0, kSlice);
    ERR_clear_error();
    std::size_t done = 0;
    if (!part.empty() && SSL_write_ex(ssl_, part.data(), part.size(), &done) != 1) {
      throw TlsError("SSL: write failed: " + openssl_reason("unknown error"));
    }
    data.remove_prefix(done);
    flush_out();
  } while (!data.empty());
}

void TlsStream::shutdown_write() {
  if (closed_) return;
  ERR_clear_error();
  // Queues close_notify; flush_out then sends it before the inner stream stops sending.
  SSL_shutdown(ssl_);
  flush_out();
  inner_->shutdown_write();
}

void TlsStream::close() {
  if (closed_) return;
  // Only the inner stream closes here. ssl_ stays until the destructor, and later reads and writes
  // throw on closed_.
  closed_ = true;
  inner_->close();
}

}  // namespace tidewell
