/*
 * Scripted IMAP server on a loopback port for client tests. A test builds one Script per expected
 * connection from steps: send bytes, expect a line pattern, read a counted literal, pause, sync on
 * Gates, switch to TLS or deflate, drop or reset. FakeImapServer accepts connections on a
 * background thread and gives each the next script. It records every received line per connection
 * and turns each mismatch into a failure string the test reads after wait(). In patterns, {tag}
 * captures one word that later replies reuse, and {*} matches any run. TLS uses a self-signed
 * localhost certificate made once per process.
 */
#include "support/fake_imap_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/imap/deflate_stream.hpp"
#include "engine/imap/tcp_stream.hpp"
#include "engine/imap/tls_stream.hpp"

namespace tidewell::testing {

namespace {

// The self-signed certificate and key, made once per process.
struct ServerCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  // Makes a P-256 key and a version-3 certificate that is self-issued, names localhost in CN and
  // subjectAltName, and is signed with SHA-256. The PEM copy lets clients trust it.
  ServerCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("fake server: cannot make a key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour before creation to seven days after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // The issuer is the subject itself, which makes the certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    // The PEM is written to a memory BIO. The data pointer points into the BIO, so the text is
    // copied before the BIO is freed.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
  }
};

ServerCert& server_cert() {
  static ServerCert cert;
  return cert;
}

SSL_CTX* server_ctx() {
  // One context is shared by every TLS connection and is built on first use.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(c, server_cert().cert);
    SSL_CTX_use_PrivateKey(c, server_cert().key);
    return c;
  }();
  return ctx;
}

// The search resumes after the inserted text, so a tag that contains "{tag}" cannot loop forever.
// For example, "{tag} OK" with tag a1 gives "a1 OK"; 5 is the length of "{tag}".
std::string substitute(std::string text, const std::string& tag) {
  for (std::size_t p = text.find("{tag}"); p != std::string::npos; p = text.find("{tag}", p + tag.size())) {
    text.replace(p, 5, tag);
  }
  return text;
}

// Buffered reading of lines and counted bytes on the server's side.
class LineReader {
 public:
  // Holds a Stream** so it follows serve's raw pointer when TLS or deflate replaces the stream.
  explicit LineReader(Stream** stream) : stream_(stream) {}
  // False at the end of the stream.
  bool line(std::string& out) {
    // Strips the LF and at most one CR before it; a buffer without a complete line reads more.
    for (;;) {
      std::size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        out = buf_.substr(0, lf > 0 && buf_[lf - 1] == '\r' ? lf - 1 : lf);
        buf_.erase(0, lf + 1);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Reads exactly n bytes, for counted literals; false if the stream ends first.
  bool exact(std::size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  // Hands over the buffered unread bytes so they are not lost when a new layer takes over.
  std::string take() { return std::exchange(buf_, std::string()); }

 private:
  // Reads up to 64 KiB at a time; a zero-byte read is taken as the end of the stream.
  bool fill() {
    char tmp[1 << 16];
    std::size_t k = (*stream_)->read_some(tmp, sizeof tmp);
    buf_.append(tmp, k);
    return k > 0;
  }
  Stream** stream_;
  std::string buf_;
};

// Lends a stream to a layer above without giving it away: the socket must
// outlive a failed TLS handshake so the connection can still be closed cleanly.
class Borrowed : public Stream {
 public:
  explicit Borrowed(Stream* s) : s_(s) {}
  std::size_t read_some(char* buf, std::size_t n) override { return s_->read_some(buf, n); }
  void write_all(std::string_view data) override { s_->write_all(data); }
  // Close does nothing, so the socket stays with the TcpStream that serve keeps.
  void close() override {}

 private:
  Stream* s_;
};

// Recursive whole-line matcher. For example, "{tag} LOGIN {*}" against "a1 LOGIN bob pw" succeeds
// with tag "a1".
bool match_from(std::string_view p, std::string_view s, std::string* tag) {
  if (p.empty()) return s.empty();
  if (p.substr(0, 5) == "{tag}") {
    std::size_t n = 0;
    while (n < s.size() && s[n] != ' ') ++n;
    // {tag} needs at least one non-space character and takes the whole word, with no backtracking.
    if (n == 0) return false;
    if (!match_from(p.substr(5), s.substr(n), tag)) return false;
    // The tag is written only after the rest of the line matched, so a failed branch leaves it
    // unchanged.
    if (tag) tag->assign(s.substr(0, n));
    return true;
  }
  if (p.substr(0, 3) == "{*}") {
    // {*} tries every split from the shortest, including the empty one.
    for (std::size_t k = 0; k <= s.size(); ++k) {
      if (match_from(p.substr(3), s.substr(k), tag)) return true;
    }
    return false;
  }
  // Plain text up to the next placeholder in one go: a long pattern must not
  // cost a stack frame per character.
  std::size_t n = 0;
  while (n < p.size() && n < s.size() && p[n] == s[n] && p.substr(n, 5) != "{tag}" && p.substr(n, 3) != "{*}") ++n;
  // n is 0 when the first literal character differs, which fails the match.
  return n > 0 && match_from(p.substr(n), s.substr(n), tag);
}

}  // namespace

bool match_line(std::string_view pattern, std::string_view line, std::string* tag) {
  return match_from(pattern, line, tag);
}

const std::string& fake_server_cert_pem() { return server_cert().pem; }

// ---- Gate.

struct Gate::State {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// State is shared, so copies held by script steps and by the test see the same open flag.
Gate::Gate() : state_(std::make_shared<State>()) {}

// Opening is permanent; no call closes a gate again.
void Gate::open() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->open = true;
  state_->cv.notify_all();
}

bool Gate::is_open() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->open;
}

// Returns true at once if the gate is already open, and false after the limit.
bool Gate::wait(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [this] { return state_->open; });
}

// ---- Script.

Script& Script::greet(std::string line) { return reply(std::move(line)); }

Script& Script::expect(std::string pattern) {
  steps_.push_back({Kind::expect, std::move(pattern)});
  return *this;
}

// reply adds CRLF; send writes its bytes exactly as given.
Script& Script::reply(std::string line) {
  steps_.push_back({Kind::send, std::move(line) + "\r\n"});
  return *this;
}

// One expect followed by the given replies, in order.
Script& Script::on(std::string pattern, std::vector<std::string> lines) {
  expect(std::move(pattern));
  for (std::string& l : lines) reply(std::move(l));
  return *this;
}

Script& Script::send(std::string bytes) {
  steps_.push_back({Kind::send, std::move(bytes)});
  return *this;
}

Script& Script::expect_literal(std::size_t n) {
  steps_.push_back({Kind::expect_literal, {}, n});
  return *this;
}

Script& Script::drop() {
  steps_.push_back({Kind::drop, {}});
  return *this;
}

Script& Script::reset() {
  steps_.push_back({Kind::reset, {}});
  return *this;
}

Script& Script::pause(std::chrono::milliseconds ms) {
  // The pause length in milliseconds is stored in the step's count field.
  steps_.push_back({Kind::pause, {}, static_cast<std::size_t>(ms.count())});
  return *this;
}

Script& Script::wait_close() {
  steps_.push_back({Kind::wait_close, {}});
  return *this;
}

Script& Script::open(Gate gate) {
  steps_.push_back({Kind::open, {}, 0, std::move(gate)});
  return *this;
}

Script& Script::await(Gate gate) {
  steps_.push_back({Kind::await, {}, 0, std::move(gate)});
  return *this;
}

Script& Script::tls() {
  steps_.push_back({Kind::tls, {}});
  return *this;
}

Script& Script::require(Gate gate, std::string what) {
  steps_.push_back({Kind::require, std::move(what), 0, std::move(gate)});
  return *this;
}

// A flag on the whole script, not a step: its connection is served on its own thread.
Script& Script::alongside() {
  alongside_ = true;
  return *this;
}

Script& Script::compress() {
  steps_.push_back({Kind::compress, {}});
  return *this;
}

// ---- Server.

FakeImapServer::FakeImapServer(Script script, std::chrono::milliseconds patience)
    : FakeImapServer(std::vector<Script>{std::move(script)}, patience) {}

// received_ gets one log per script, indexed by connection order.
FakeImapServer::FakeImapServer(std::vector<Script> scripts, std::chrono::milliseconds patience)
    : scripts_(std::move(scripts)), patience_(patience), received_(scripts_.size()) {
  for (const Script& s : scripts_) {
    for (const auto& step : s.steps_) {
      // Building the certificate here keeps that work out of the time a client waits during a
      // handshake.
      if (step.kind == Script::Kind::tls) server_ctx();  // make the certificate before any client waits
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listen_fd_, 8) < 0) {
    throw std::runtime_error("fake server: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after the socket and port_ are set.
  thread_ = std::thread([this] { run(); });
}

// stop_ makes run stop waiting for further clients. join also waits for any connection still being
// served.
FakeImapServer::~FakeImapServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  thread_.join();
  ::close(listen_fd_);
}

bool FakeImapServer::wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // True once every script is counted as done; run sets that count to the total when a client
  // never arrives.
  return cv_.wait_for(lock, limit, [this] { return done_ == scripts_.size(); });
}

std::vector<std::string> FakeImapServer::received(std::size_t conn) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An out-of-range connection index gives an empty log.
  return conn < received_.size() ? received_[conn] : std::vector<std::string>{};
}

std::vector<std::string> FakeImapServer::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

void FakeImapServer::fail(std::size_t index, std::string what) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back("connection " + std::to_string(index) + ": " + std::move(what));
}

void FakeImapServer::run() {
  std::vector<std::thread> alongside;
  // Scripts match connections in accept order. A script not marked alongside runs inline, so the
  // next connection is not accepted until it finishes.
  for (std::size_t i = 0; i < scripts_.size(); ++i) {
    int fd = -1;
    // Each connection gets 60 seconds to arrive; the 50 ms poll keeps stop_ checked often.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fd < 0) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) break;
      }
      if (std::chrono::steady_clock::now() > give_up) break;
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // A missing client marks every remaining script as done so wait() returns, and no further
    // connection is accepted.
    if (fd < 0) {
      fail(i, "no client connected");
      std::lock_guard<std::mutex> lock(mu_);
      done_ = scripts_.size();
      cv_.notify_all();
      break;
    }
    if (scripts_[i].alongside_) alongside.emplace_back([this, i, fd] { serve(i, fd); });
    else serve(i, fd);
  }
  for (std::thread& t : alongside) t.join();
}

void FakeImapServer::serve(std::size_t index, int fd) {
  // The TcpStream owns the socket. Layers stack on a Borrowed view of it, so replacing them never
  // closes the socket.
  auto tcp = std::make_unique<TcpStream>(fd, patience_);
  std::unique_ptr<Stream> stream = std::make_unique<Borrowed>(tcp.get());
  Stream* raw = stream.get();
  LineReader in(&raw);
  std::string tag;
  auto record = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    received_[index].push_back(std::move(s));
  };
  auto mark_done = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
    cv_.notify_all();
  };

  const auto& steps = scripts_[index].steps_;
  std::size_t n = 0;
  bool reset = false;
  try {
    for (; n < steps.size(); ++n) {
      const Script::Step& step = steps[n];
      std::string what = "step " + std::to_string(n + 1) + ": ";
      if (step.kind == Script::Kind::send) {
        try {
          // {tag} takes the value captured by the latest matching expect, or "" before any.
          raw->write_all(substitute(step.text, tag));
        } catch (const std::exception&) {
          break;  // the client went away; later steps would fail the same way
        }
      } else if (step.kind == Script::Kind::expect) {
        std::string line;
        if (!in.line(line)) {
          fail(index, what + "client closed while expecting [" + step.text + "]");
          break;
        }
        // The line is logged before matching, so a mismatched line also shows in received().
        record(line);
        if (!match_line(step.text, line, &tag)) {
          fail(index, what + "expected [" + step.text + "], got [" + line + "]");
          break;
        }
      } else if (step.kind == Script::Kind::expect_literal) {
        std::string bytes;
        if (!in.exact(step.n, bytes)) {
          fail(index, what + "client closed inside a literal of " + std::to_string(step.n) + " bytes");
          break;
        }
        record(std::move(bytes));
      } else if (step.kind == Script::Kind::drop) {
        // A drop ends the script and goes to the normal shutdown below.
        break;
      } else if (step.kind == Script::Kind::reset) {
        reset = true;
        break;
      } else if (step.kind == Script::Kind::pause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.n));
      } else if (step.kind == Script::Kind::wait_close) {
        // Records every remaining line until the client closes, then moves on to the next step.
        std::string line;
        while (in.line(line)) record(line);
      } else if (step.kind == Script::Kind::open) {
        step.gate->open();
      } else if (step.kind == Script::Kind::await) {
        // Waits at most the server's patience.
        if (!step.gate->wait(patience_)) {
          fail(index, what + "the awaited gate was never opened");
          break;
        }
      } else if (step.kind == Script::Kind::require) {
        // Checks without waiting: the gate must already be open at this point of the conversation.
        if (!step.gate->is_open()) {
          fail(index, what + "too early: " + step.text);
          break;
        }
      } else if (step.kind == Script::Kind::tls) {
        // Buffered bytes at this point were sent in plain text before the handshake. The failure
        // is recorded, but the handshake still goes ahead.
        if (!in.take().empty()) fail(index, what + "client sent data before the TLS handshake");
        stream = TlsStream::accept(std::move(stream), server_ctx());
        raw = stream.get();
      } else if (step.kind == Script::Kind::compress) {
        // Bytes the reader already buffered become the deflate layer's first input.
        stream = std::make_unique<DeflateStream>(std::move(stream), in.take());
        raw = stream.get();
      }
    }
  } catch (const std::exception& e) {
    // An exception from the stream layers or from a TLS handshake ends the script, reported with
    // the step it happened in.
    fail(index, "step " + std::to_string(n + 1) + ": " + e.what());
  }
  // The script counts as done before the socket closes, so wait() may return while the drain below
  // is still running.
  mark_done();
  if (reset) {
    linger l{1, 0};  // close() now sends RST
    ::setsockopt(tcp->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    tcp->close();
    return;
  }
  // FIN, then let the client read what was sent before the socket goes: a
  // close with unread input would reset the connection.
  tcp->shutdown_write();
  try {
    // Each drain read waits at most 2 seconds, and any error just ends the drain.
    tcp->set_timeout(std::chrono::milliseconds(2000));
    char sink[4096];
    while (tcp->read_some(sink, sizeof sink) > 0) {
    }
  } catch (const std::exception&) {
  }
}

}  // namespace tidewell::testing
