// test-label: imap
#include "engine/imap/tls_stream.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "engine/imap/imap_client.hpp"
#include "engine/imap/imap_errors.hpp"
#include "engine/imap/tcp_stream.hpp"
#include "support/fake_imap_server.hpp"
#include "support/scoped_env.hpp"

namespace tidewell {
namespace {

using namespace std::chrono_literals;
using testing::FakeImapServer;
using testing::Script;

using testing::ScopedEnv;

// The four scripts serve the connections in the order the client opens them, so the blocks below
// must connect in the same order: good, untrusted, refused, injected.
TEST(Tls, StartTlsWithAndWithoutVerification) {
  Script good;
  good.greet().on("{tag} STARTTLS", {"{tag} OK begin TLS"}).tls().on("{tag} CAPABILITY",
                                                                     {"* CAPABILITY IMAP4rev1", "{tag} OK"});
  Script untrusted;
  untrusted.greet().on("{tag} STARTTLS", {"{tag} OK begin TLS"}).tls();
  Script refused;
  refused.greet().on("{tag} STARTTLS", {"{tag} NO not now"}).on("{tag} NOOP", {"{tag} OK plain"});
  Script injected;
  // This script answers STARTTLS itself. The OK and an extra untagged line go out in one write, so
  // the extra bytes are already buffered as plain text when the handshake would begin. wait_close
  // then holds the socket until the client drops it.
  injected.greet().on("{tag} STARTTLS", {}).send("{tag} OK begin TLS\r\n* OK injected\r\n").wait_close();
  FakeImapServer server({good, untrusted, refused, injected});

  auto c = ImapClient::connect("127.0.0.1", server.port(), 5s);
  // TlsOptions{false} turns verification off, so the fake's certificate is accepted and CAPABILITY
  // is answered inside TLS.
  c->starttls(TlsOptions{false});
  EXPECT_EQ(c->capability().text(), "IMAP4rev1");
  c.reset();

  // The fake's certificate is self-signed: the system trust store refuses it.
  c = ImapClient::connect("127.0.0.1", server.port(), 5s);
  try {
    c->starttls(TlsOptions{true});
    ADD_FAILURE() << "verification passed";
  } catch (const ImapTlsVerifyError& e) {
    EXPECT_EQ(std::string(e.what()), "SSL: certificate verify failed: self-signed certificate");
  }
  // A verification failure leaves the client broken. The refusal case below is different: there
  // the session stays usable.
  EXPECT_TRUE(c->broken());
  c.reset();

  c = ImapClient::connect("127.0.0.1", server.port(), 5s);
  try {
    // The server answers NO before any handshake, so the default options are never put to use
    // here.
    c->starttls();
    ADD_FAILURE() << "no error";
  } catch (const ImapAbort&) {
    ADD_FAILURE() << "a refusal leaves the connection usable";
  } catch (const ImapError& e) {
    EXPECT_EQ(std::string(e.what()), "STARTTLS refused: not now");
  }
  // Still plain text, so the NOOP reply shows that the refused STARTTLS changed nothing.
  EXPECT_EQ(c->noop().text(), "plain");
  c.reset();

  // Plain-text bytes right after the answer could be an attacker's.
  c = ImapClient::connect("127.0.0.1", server.port(), 5s);
  // Verification is off here, so only the unrequested bytes after the OK can make starttls abort.
  EXPECT_THROW(c->starttls(TlsOptions{false}), ImapAbort);
  c.reset();

  EXPECT_TRUE(server.wait());
  for (const std::string& f : server.failures()) {
    // rfind with position 0 is a prefix test. Each failure the fake recorded must belong to
    // connection 1, which is the zero-based index of the untrusted script, whose handshake the
    // client gave up.
    EXPECT_EQ(f.rfind("connection 1:", 0), 0u) << f;  // only the refused handshake
  }
}

TEST(Tls, ImplicitTlsChecksTrustAndName) {
  char path[] = "/tmp/tw-fake-cert-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << testing::fake_server_cert_pem();
  ScopedEnv trust("SSL_CERT_FILE", path);

  struct Case {
    std::string host;
    bool verify;
    std::string error;  // empty: the session works
  };
  const Case cases[] = {
      // localhost may resolve to ::1 first, where nobody listens: every address is tried.
      {"localhost", true, ""},
      {"127.0.0.1", true, "SSL: certificate verify failed: IP address mismatch"},
      {"127.0.0.1", false, ""},
  };
  std::vector<Script> scripts;
  for (const Case& c : cases) {
    Script s;
    s.tls().greet();
    if (c.error.empty()) s.on("{tag} CAPABILITY", {"* CAPABILITY IMAP4rev1", "{tag} OK"});
    scripts.push_back(s);
  }
  FakeImapServer server(std::move(scripts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    try {
      auto client = ImapClient::connect_tls(c.host, server.port(), 5s, TlsOptions{c.verify});
      EXPECT_EQ(client->capability().text(), "IMAP4rev1");
      EXPECT_EQ(c.error, "");
    } catch (const ImapTlsVerifyError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  EXPECT_TRUE(server.wait());
  ::unlink(path);
}

TEST(Tcp, FailuresArePlatformErrorsNotProtocolErrors) {
  // A port that was just free: nothing listens there.
  int port;
  {
    FakeImapServer probe(std::vector<Script>{});
    port = probe.port();
  }
  try {
    TcpStream::connect("127.0.0.1", port, 2s);
    ADD_FAILURE() << "connected";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.code(), ECONNREFUSED);
  }
  EXPECT_THROW(TcpStream::connect("no-such-host.invalid", 143, 2s), SocketError);

  Script s;
  s.greet().on("{tag} NOOP", {}).reset();
  FakeImapServer server(std::move(s));
  auto c = ImapClient::connect("127.0.0.1", server.port(), 5s);
  try {
    c->noop();
    ADD_FAILURE() << "no error";
  } catch (const ImapReset& e) {
    EXPECT_EQ(e.code(), ECONNRESET);
  } catch (const ImapError& e) {
    ADD_FAILURE() << "a reset must surface as a platform error: " << e.what();
  }
  EXPECT_TRUE(c->broken());
  EXPECT_THROW(c->noop(), ImapAbort);
}

}  // namespace
}  // namespace tidewell
